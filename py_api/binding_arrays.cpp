// NumPy array arguments through the buffer protocol, the process-wide registry
// of array borrows, and the shared argument checks.
#include "binding.h"

#include <bit>
#include <cstring>
#include <numeric>
#include <sstream>

#include "checked_size.h"

namespace bind {

// ---------------------------------------------------------------------------
// numpy.ndarray

PyTypeObject* ndarray_type() {
  static PyObject* type = nullptr;  // kept for the process
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  Ref nd = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!nd) return nullptr;
  if (!PyType_Check(nd.get())) {
    raise(PyExc_TypeError, "numpy.ndarray is not a type");
    return nullptr;
  }
  type = nd.release();
  return reinterpret_cast<PyTypeObject*>(type);
}

// ---------------------------------------------------------------------------
// The registry

namespace {

// The plain C record behind the capsule: every module built on this layer
// reaches the same one through the `sys` attribute.
extern "C" {
struct BorrowRegistryApi {
  uint32_t version;      // REGISTRY_VERSION
  uint32_t region_size;  // sizeof(ArrayRegion)
  void* state;
  uint64_t (*acquire)(void* state, const ArrayRegion* region, int exclusive);
  void (*release)(void* state, uint64_t id);
};
}

constexpr uint32_t REGISTRY_VERSION = 1;
constexpr const char* REGISTRY_ATTRIBUTE = "_korva_binding_array_borrow_registry_v1";
constexpr const char* REGISTRY_CAPSULE = "korva_binding.array_borrow_registry";

struct RegistryEntry {
  ArrayRegion region;
  bool exclusive;
  uint64_t id;
};

struct RegistryState {
  std::vector<RegistryEntry> entries;
  uint64_t next_id = 1;
};

uint64_t gcd_u64(uint64_t a, uint64_t b) { return std::gcd(a, b); }

// The conflict rule of two regions (see binding.h).
bool regions_conflict(const ArrayRegion& a, const ArrayRegion& b) {
  if (a.base != b.base) return false;
  if (a.lo >= a.hi || b.lo >= b.hi) return false;   // no bytes
  if (a.hi <= b.lo || b.hi <= a.lo) return false;   // disjoint ranges
  uint64_t g = gcd_u64(a.stride_gcd, b.stride_gcd);
  if (g == 0) return true;  // single elements in overlapping ranges
  // Offset of b's element lattice from a's, in [0, g).
  uint64_t d = (static_cast<uint64_t>(b.data) - static_cast<uint64_t>(a.data)) % g;
  if (b.data < a.data) d = (g - (static_cast<uint64_t>(a.data) - static_cast<uint64_t>(b.data)) % g) % g;
  // An element of b starts d bytes after an element of a (and g - d before
  // the next one): they share bytes when d falls inside a's element, or the
  // element of a starts inside b's.
  return d < a.itemsize || (g - d) % g < b.itemsize;
}

uint64_t state_acquire(void* p, const ArrayRegion* region, int exclusive) {
  auto* st = static_cast<RegistryState*>(p);
  for (const RegistryEntry& e : st->entries) {
    if ((exclusive || e.exclusive) && regions_conflict(*region, e.region)) return 0;
  }
  uint64_t id = st->next_id++;
  st->entries.push_back(RegistryEntry{*region, exclusive != 0, id});
  return id;
}

void state_release(void* p, uint64_t id) {
  auto* st = static_cast<RegistryState*>(p);
  for (size_t i = 0; i < st->entries.size(); ++i) {
    if (st->entries[i].id == id) {
      st->entries[i] = st->entries.back();
      st->entries.pop_back();
      return;
    }
  }
}

// The process's registry: found in `sys`, or made and stored there by the
// first module that asks. Null with the exception set when it cannot be.
const BorrowRegistryApi* registry() {
  static const BorrowRegistryApi* api = nullptr;
  if (api != nullptr) return api;
  PyObject* found = PySys_GetObject(REGISTRY_ATTRIBUTE);  // borrowed, no exception when absent
  if (found != nullptr && PyCapsule_IsValid(found, REGISTRY_CAPSULE)) {
    auto* p = static_cast<const BorrowRegistryApi*>(PyCapsule_GetPointer(found, REGISTRY_CAPSULE));
    if (p == nullptr) return nullptr;
    if (p->version != REGISTRY_VERSION || p->region_size != sizeof(ArrayRegion)) {
      raise(PyExc_RuntimeError, "the array borrow registry in sys has an incompatible version");
      return nullptr;
    }
    api = p;
    return api;
  }
  // Ours lives for the process (extension modules are never unloaded).
  static RegistryState state;
  static BorrowRegistryApi own{REGISTRY_VERSION, sizeof(ArrayRegion), &state, &state_acquire, &state_release};
  state.entries.reserve(64);
  Ref capsule = Ref::steal(PyCapsule_New(&own, REGISTRY_CAPSULE, nullptr));
  if (!capsule) return nullptr;
  if (PySys_SetObject(REGISTRY_ATTRIBUTE, capsule.get()) < 0) return nullptr;
  api = &own;
  return api;
}

}  // namespace

uint64_t registry_acquire(const ArrayRegion& region, bool exclusive) {
  const BorrowRegistryApi* r = registry();
  if (r == nullptr) return 0;
  return r->acquire(r->state, &region, exclusive ? 1 : 0);
}

void registry_release(uint64_t id) {
  const BorrowRegistryApi* r = registry();
  if (r == nullptr) {
    PyErr_Clear();
    return;
  }
  r->release(r->state, id);
}

// ---------------------------------------------------------------------------
// ArrayArg

ArrayArg::ArrayArg(ArrayArg&& o) noexcept { *this = std::move(o); }

ArrayArg& ArrayArg::operator=(ArrayArg&& o) noexcept {
  if (this == &o) return *this;
  reset();
  object_ = o.object_;
  view_ = o.view_;
  has_view_ = o.has_view_;
  registry_id_ = o.registry_id_;
  owner_ = o.owner_;
  data_ = o.data_;
  ndim_ = o.ndim_;
  count_ = o.count_;
  itemsize_ = o.itemsize_;
  shape_ = o.shape_;
  elem_strides_ = o.elem_strides_;
  stride_whole_ = o.stride_whole_;
  o.object_ = nullptr;
  o.has_view_ = false;
  o.registry_id_ = 0;
  o.owner_ = nullptr;
  o.data_ = nullptr;
  return *this;
}

void ArrayArg::reset() {
  if (registry_id_ != 0) {
    registry_release(registry_id_);
    registry_id_ = 0;
  }
  if (owner_ != nullptr) {
    Py_DECREF(owner_);
    owner_ = nullptr;
  }
  if (has_view_) {
    PyBuffer_Release(&view_);
    has_view_ = false;
  }
  if (object_ != nullptr) {
    Py_DECREF(object_);
    object_ = nullptr;
  }
  data_ = nullptr;
  ndim_ = 0;
  count_ = 0;
}

bool ArrayArg::c_contiguous() const {
  for (size_t d = 0; d < ndim_; ++d) {
    if (shape_[d] == 0) return true;
  }
  ptrdiff_t expected = 1;
  for (size_t d = ndim_; d-- > 0;) {
    if (shape_[d] == 1) continue;
    if (!stride_whole_[d] || elem_strides_[d] != expected) return false;
    expected *= static_cast<ptrdiff_t>(shape_[d]);
  }
  return true;
}

namespace {

struct ElementFormat {
  char code;      // the format character
  char alt;       // another character NumPy uses for the same type, or 0
  size_t size;
};

ElementFormat element_format(Element e) {
  switch (e) {
    case Element::Bool: return {'?', 0, 1};
    case Element::UInt8: return {'B', 0, 1};
    case Element::Int16: return {'h', 0, 2};
    case Element::UInt16: return {'H', 0, 2};
    case Element::Int32: return {'i', sizeof(long) == 4 ? 'l' : 0, 4};
    case Element::UInt32: return {'I', sizeof(long) == 4 ? 'L' : 0, 4};
    case Element::Int64: return {'l', 'q', 8};
    case Element::Float32: return {'f', 0, 4};
  }
  return {0, 0, 0};
}

// Whether the view's format is `e` in native byte order.
bool format_matches(const Py_buffer& view, Element e) {
  ElementFormat f = element_format(e);
  if (static_cast<size_t>(view.itemsize) != f.size) return false;
  const char* s = view.format != nullptr ? view.format : "B";
  if (*s == '@' || *s == '=') {
    ++s;
  } else if (*s == '<') {
    if constexpr (std::endian::native != std::endian::little) return false;
    ++s;
  }
  if (s[0] == 0 || s[1] != 0) return false;
  return s[0] == f.code || (f.alt != 0 && s[0] == f.alt);
}

// The `base` attribute as NumPy's array type itself defines it: its data
// descriptor and that descriptor's getter, found once. A subclass can shadow
// the attribute, but not this descriptor. Null with the exception set when it
// cannot be had.
struct BaseDescriptor {
  PyObject* descriptor = nullptr;  // kept for the process
  descrgetfunc get = nullptr;
};

const BaseDescriptor* ndarray_base_descriptor(PyTypeObject* nd) {
  static BaseDescriptor found;
  if (found.get != nullptr) return &found;
  Ref dict = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(nd), "__dict__"));
  if (!dict) return nullptr;
  Ref descriptor = Ref::steal(PyMapping_GetItemString(dict.get(), "base"));
  if (!descriptor) return nullptr;
  auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(descriptor.get()), Py_tp_descr_get));
  if (get == nullptr) {
    raise(PyExc_TypeError, "numpy.ndarray.base is not a descriptor");
    return nullptr;
  }
  found.descriptor = descriptor.release();
  found.get = get;
  return &found;
}

// The most links a chain of bases may have. NumPy collapses a view of a view
// onto the array that owns the memory, so chains grow only through other
// exporters (a memoryview and the array made from it add two links); no chain
// that such objects build comes near this, only an object whose base keeps
// producing new objects or a cycle of bases.
constexpr size_t MAX_BASE_CHAIN = size_t{1} << 16;

// The object that owns the memory of `array` (a new reference): the chain of
// bases followed to its end (a base of None, an object that names itself, or
// one whose base cannot be read). An array's base is read through NumPy's own
// descriptor (never an attribute a subclass put in its place), a memoryview's
// through its `obj`, and any other object's through its `base` attribute (the
// helper object behind NumPy's stride tricks names the array it views that
// way). Null with the exception set when the array's own base cannot be read,
// and with ValueError "<arg> has a chain of bases that does not end" when the
// chain is longer than MAX_BASE_CHAIN.
Ref owner_of(PyObject* array, PyTypeObject* nd, const std::string& arg) {
  static PyObject* base_name = PyUnicode_InternFromString("base");  // kept for the process
  static PyObject* obj_name = PyUnicode_InternFromString("obj");
  if (base_name == nullptr || obj_name == nullptr) return Ref();
  const BaseDescriptor* array_base = ndarray_base_descriptor(nd);
  if (array_base == nullptr) return Ref();
  Ref cur = Ref::borrow(array);
  for (size_t links = 0; links < MAX_BASE_CHAIN; ++links) {
    Ref base;
    if (PyObject_TypeCheck(cur.get(), nd)) {
      base = Ref::steal(array_base->get(array_base->descriptor, cur.get(),
                                        reinterpret_cast<PyObject*>(Py_TYPE(cur.get()))));
    } else {
      base = Ref::steal(PyObject_GetAttr(cur.get(), PyMemoryView_Check(cur.get()) ? obj_name : base_name));
    }
    if (!base) {
      if (cur.get() == array) return Ref();
      PyErr_Clear();
      return cur;
    }
    if (base.get() == Py_None || base.get() == cur.get()) return cur;
    cur = std::move(base);
  }
  raise(PyExc_ValueError, arg + " has a chain of bases that does not end");
  return Ref();
}

// The byte offsets from the data pointer to the lowest and the highest element
// of a view with at least one element, and the gcd of the byte strides of its
// dimensions longer than 1; nothing when a span does not fit in one array.
struct ViewSpan {
  uint64_t below = 0;  // bytes below the data pointer (negative strides)
  uint64_t above = 0;  // bytes above it
  uint64_t stride_gcd = 0;
};

std::optional<ViewSpan> view_span(const Py_buffer& view) {
  ViewSpan span;
  for (int d = 0; d < view.ndim; ++d) {
    const auto len = static_cast<uint64_t>(view.shape[d]);
    if (len <= 1) continue;
    const Py_ssize_t stride = view.strides[d];
    const uint64_t magnitude =
        stride < 0 ? uint64_t{0} - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
    const auto extent = vec::size_product({len - 1, magnitude});
    if (!extent) return std::nullopt;
    auto& side = stride < 0 ? span.below : span.above;
    const auto sum = vec::size_sum(side, *extent);
    if (!sum) return std::nullopt;
    side = *sum;
    span.stride_gcd = std::gcd(span.stride_gcd, magnitude);
  }
  return span;
}

// A buffer export that NumPy refuses (element types the buffer protocol cannot
// describe, such as datetime64) is a wrong element type; only running out of
// memory stays what it is.
bool refuse_unexported(PyObject* obj, PyTypeObject* nd) {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();
  return raise_not_instance(obj, type_qualname(nd).c_str());
}

}  // namespace

bool convert_array_into(PyObject* obj, const char* arg, Element element, size_t ndim, Access access,
                        ArrayArg& out) {
  out.reset();
  auto fail = [&]() {
    out.reset();
    note_argument(arg);
    return false;
  };
  const std::string name = arg != nullptr ? arg : "array";
  PyTypeObject* nd = ndarray_type();
  if (nd == nullptr) return fail();
  // The object's real type decides, not the class it claims to be.
  if (!PyObject_TypeCheck(obj, nd)) {
    raise_not_instance(obj, type_qualname(nd).c_str());
    return fail();
  }
  // Outputs ask for a writable view at once; only when that is refused is a
  // read-only view taken, to tell a wrong type from a read-only array.
  Py_buffer view{};
  bool writable_view = false;
  if (access == Access::Writable) {
    writable_view = PyObject_GetBuffer(obj, &view, PyBUF_RECORDS) == 0;
    if (!writable_view) PyErr_Clear();
  }
  if (!writable_view && PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
    refuse_unexported(obj, nd);
    return fail();
  }
  if (static_cast<size_t>(view.ndim) != ndim || ndim > MAX_DIMS || !format_matches(view, element)) {
    PyBuffer_Release(&view);
    raise_not_instance(obj, type_qualname(nd).c_str());
    return fail();
  }
  if (access == Access::Writable && (!writable_view || view.readonly != 0)) {
    PyBuffer_Release(&view);
    raise(PyExc_ValueError, name + " is read-only");
    return fail();
  }
  Py_INCREF(obj);
  out.object_ = obj;
  out.view_ = view;
  out.has_view_ = true;
  out.data_ = view.buf;
  out.ndim_ = ndim;
  out.itemsize_ = static_cast<size_t>(view.itemsize);
  std::optional<uint64_t> count = uint64_t{1};
  for (size_t d = 0; d < ndim; ++d) {
    const auto len = static_cast<size_t>(view.shape[d]);
    const Py_ssize_t bs = view.strides[d];
    out.shape_[d] = len;
    if (count) count = vec::size_product({*count, len});
    out.stride_whole_[d] = bs % view.itemsize == 0;
    out.elem_strides_[d] = bs / view.itemsize;
  }
  // An array whose elements span more bytes than one array can hold is
  // strided, never C-contiguous: it is refused as such before its region is
  // formed.
  std::optional<ViewSpan> span = ViewSpan{};
  if (count && *count > 0) span = view_span(view);
  if (!count || !span) {
    raise(PyExc_ValueError, name + " must be C-contiguous");
    out.reset();
    return false;
  }
  out.count_ = *count;
  // The owner is held for as long as the region is registered, so the identity
  // that the conflict rule compares stays that of a live object.
  Ref owner = owner_of(obj, nd, name);
  if (!owner) return fail();
  ArrayRegion region{};
  region.base = owner.get();
  const auto buf = reinterpret_cast<uintptr_t>(view.buf);
  if (out.count_ == 0) {
    region.lo = region.hi = buf;
  } else {
    region.lo = buf - span->below;
    region.hi = buf + span->above + static_cast<uintptr_t>(view.itemsize);
  }
  region.data = buf;
  region.stride_gcd = span->stride_gcd;
  region.itemsize = static_cast<uint64_t>(view.itemsize);
  uint64_t id = registry_acquire(region, access == Access::Writable);
  if (id == 0) {
    if (!PyErr_Occurred()) raise(PyExc_ValueError, name + " overlaps another array argument");
    return fail();
  }
  out.registry_id_ = id;
  out.owner_ = owner.release();
  return true;
}

// ---------------------------------------------------------------------------
// Shared checks

namespace {
std::string shape_text(std::span<const size_t> shape, char open, char close) {
  std::string s(1, open);
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  s += close;
  return s;
}
}  // namespace

std::string shape_tuple_text(std::span<const size_t> shape) { return shape_text(shape, '(', ')'); }
std::string shape_list_text(std::span<const size_t> shape) { return shape_text(shape, '[', ']'); }

bool check_lane_count(const char* arg, uint64_t num_envs, uint64_t count) {
  if (count == num_envs) return true;
  return raise(PyExc_ValueError, std::string(arg) + " length must be " + std::to_string(num_envs) + ", got " +
                                     std::to_string(count));
}

std::array<size_t, 4> obs_shape(const vec::EnvConfig& config) {
  return {static_cast<size_t>(config.num_envs), static_cast<size_t>(config.stack_planes()),
          static_cast<size_t>(config.resize_height), static_cast<size_t>(config.resize_width)};
}

bool check_obs_shape(const ArrayArg& obs, const vec::EnvConfig& config) {
  std::array<size_t, 4> expected = obs_shape(config);
  bool same = obs.ndim() == 4;
  for (size_t d = 0; same && d < 4; ++d) same = obs.shape(d) == expected[d];
  if (same) return true;
  std::span<const size_t> given(obs.shape().data(), obs.ndim());
  return raise(PyExc_ValueError, "obs shape must be " + shape_tuple_text(expected) + ", got " +
                                     shape_list_text(given));
}

bool check_layout(const ArrayArg& array, const char* arg, const char* contiguity_message) {
  if (!array.c_contiguous()) {
    if (contiguity_message != nullptr) return raise(PyExc_ValueError, contiguity_message);
    return raise(PyExc_ValueError, std::string(arg) + " must be C-contiguous");
  }
  if (!array.aligned()) return raise(PyExc_ValueError, std::string(arg) + " must be aligned");
  return true;
}

}  // namespace bind
