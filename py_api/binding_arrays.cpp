// NumPy array arguments through the buffer protocol, the process-wide registry
// of array borrows, and the shared argument checks.
#include "binding.h"

#include <bit>
#include <cstring>
#include <numeric>
#include <sstream>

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
  o.data_ = nullptr;
  return *this;
}

void ArrayArg::reset() {
  if (registry_id_ != 0) {
    registry_release(registry_id_);
    registry_id_ = 0;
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

// The object that owns the memory of `array`: its `base` followed to the end,
// through base arrays and through any other object that names a base (the
// helper object behind numpy's stride tricks does), and from a memoryview to
// the object it views. A new reference.
Ref owner_of(PyObject* array) {
  static PyObject* base_name = PyUnicode_InternFromString("base");  // kept for the process
  static PyObject* obj_name = PyUnicode_InternFromString("obj");
  Ref cur = Ref::borrow(array);
  for (int guard = 0; guard < 64; ++guard) {
    PyObject* link = PyMemoryView_Check(cur.get()) ? obj_name : base_name;
    if (link == nullptr) {
      PyErr_Clear();
      break;
    }
    Ref base = Ref::steal(PyObject_GetAttr(cur.get(), link));
    if (!base) {
      PyErr_Clear();
      break;
    }
    if (base.get() == Py_None) break;
    cur = std::move(base);
  }
  return cur;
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
  PyTypeObject* nd = ndarray_type();
  if (nd == nullptr) return fail();
  int is_array = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(nd));
  if (is_array < 0) return fail();
  if (is_array == 0) {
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
  if (!writable_view && PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) return fail();
  if (static_cast<size_t>(view.ndim) != ndim || ndim > MAX_DIMS || !format_matches(view, element)) {
    PyBuffer_Release(&view);
    raise_not_instance(obj, type_qualname(nd).c_str());
    return fail();
  }
  if (access == Access::Writable && (!writable_view || view.readonly != 0)) {
    PyBuffer_Release(&view);
    raise(PyExc_ValueError, std::string(arg != nullptr ? arg : "array") + " is read-only");
    return fail();
  }
  Py_INCREF(obj);
  out.object_ = obj;
  out.view_ = view;
  out.has_view_ = true;
  out.data_ = view.buf;
  out.ndim_ = ndim;
  out.itemsize_ = static_cast<size_t>(view.itemsize);
  out.count_ = 1;
  auto buf = reinterpret_cast<uintptr_t>(view.buf);
  intptr_t low = 0, high = 0;
  uint64_t g = 0;
  for (size_t d = 0; d < ndim; ++d) {
    size_t len = static_cast<size_t>(view.shape[d]);
    Py_ssize_t bs = view.strides[d];
    out.shape_[d] = len;
    out.count_ *= len;
    out.stride_whole_[d] = bs % view.itemsize == 0;
    out.elem_strides_[d] = bs / view.itemsize;
    if (len > 1) {
      intptr_t span = static_cast<intptr_t>(len - 1) * bs;
      if (span < 0) low += span; else high += span;
      g = std::gcd(g, static_cast<uint64_t>(bs < 0 ? -bs : bs));
    }
  }
  ArrayRegion region{};
  region.base = nullptr;
  {
    Ref owner = owner_of(obj);
    region.base = owner.get();  // kept alive by the array, which we hold
  }
  if (out.count_ == 0) {
    region.lo = region.hi = buf;
  } else {
    region.lo = buf + low;
    region.hi = buf + high + static_cast<uintptr_t>(view.itemsize);
  }
  region.data = buf;
  region.stride_gcd = g;
  region.itemsize = static_cast<uint64_t>(view.itemsize);
  uint64_t id = registry_acquire(region, access == Access::Writable);
  if (id == 0) {
    if (!PyErr_Occurred()) {
      raise(PyExc_ValueError, std::string(arg != nullptr ? arg : "array") + " overlaps another array argument");
    }
    return fail();
  }
  out.registry_id_ = id;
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
  return {static_cast<size_t>(config.num_envs), static_cast<size_t>(config.frame_stack * config.planes()),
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

bool check_c_contiguous(const ArrayArg& array, const char* arg) {
  if (array.c_contiguous()) return true;
  return raise(PyExc_ValueError, std::string(arg) + " must be C-contiguous");
}

}  // namespace bind
