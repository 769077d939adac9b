// Our own small binding layer over CPython's limited C API (3.11 stable ABI):
// owned references, the argument parser of "positional or keyword" parameters,
// the argument conversions with their "while processing" note, the object's
// borrow flag, NumPy array arguments through the buffer protocol with the
// process-wide registry of array borrows, the shared argument checks, the
// hand-over of lane work with the interpreter lock released, the available CPU
// count, and the boundary that turns internal defects into a process stop.
//
// Conventions
// - Every function that can fail returns false, nullptr or an empty optional
//   with the Python exception set; nothing here throws.
// - Everything except `run_released`'s body runs with the interpreter lock held.
// - Entry points called by the interpreter (method and getter functions, tp_new)
//   wrap their whole body in `boundary(...)` so no C++ exception ever crosses
//   into the interpreter.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding layer is built on the limited C API only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "env_config.h"
#include "internal_defect.h"
#include "worker_pool.h"

namespace bind {

// ---------------------------------------------------------------------------
// Owned references

// One owned (strong) reference, or none. Moves transfer it; the destructor
// drops it.
struct Ref {
  PyObject* p = nullptr;

  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) {
    Ref r;
    r.p = o;
    return r;
  }
  // Adds a reference to a borrowed one (may be null).
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p);
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p); }

  explicit operator bool() const { return p != nullptr; }
  PyObject* get() const { return p; }
  // Gives the reference away (to a function that steals it).
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

// ---------------------------------------------------------------------------
// Process stop and the boundary

// Writes `message` and a newline to standard error and ends the process
// (std::abort). For internal defects and the failures that only memory
// exhaustion can cause.
[[noreturn]] void fatal(const char* message);
[[noreturn]] inline void fatal(const std::string& message) { fatal(message.c_str()); }

// Runs `f` and returns its result. An internal defect (vec::InternalDefect) or
// any other C++ exception thrown by it stops the process with its message: no
// C++ exception reaches the interpreter.
template <class F>
auto boundary(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const vec::InternalDefect& d) {
    fatal(d.message);
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown C++ exception at the Python boundary");
  }
}

// ---------------------------------------------------------------------------
// Raising

// Raises `type` (PyExc_TypeError, PyExc_ValueError, ...) with `message`.
// Always returns false / nullptr so callers can `return raise(...)`.
bool raise(PyObject* type, const std::string& message);
PyObject* raise_null(PyObject* type, const std::string& message);

// Adds the note "while processing '<arg>'" to the exception now set, through
// the exception's add_note when it has one (else the exception stays as it is).
// Does nothing when `arg` is null. Keeps the exception set.
void note_argument(const char* arg);

// The type's __qualname__ as text ("<unknown>" when it cannot be had).
std::string type_qualname(PyTypeObject* type);
// The object's type's __qualname__.
std::string type_qualname_of(PyObject* obj);

// Raises TypeError "'<type of obj>' object is not an instance of '<expected>'",
// or "'None' is not an instance of '<expected>'" for None.
bool raise_not_instance(PyObject* obj, const char* expected_qualname);

// ---------------------------------------------------------------------------
// Argument parser
//
// Every parameter may be given by position or by keyword; the first `required`
// have no default, the rest do. Failures (all TypeError), with F the full name:
//   "F missing 2 required positional arguments: 'a' and 'b'"
//   "F takes 3 positional arguments but 4 were given"
//   "F takes from 1 to 3 positional arguments but 4 were given"
//   "F got an unexpected keyword argument 'x'"
//   "F got multiple values for argument 'x'"

struct Signature {
  const char* full_name;            // "_ZanvoVecEnv.step_into()", "_ZanvoVecEnv.__new__()"
  const char* const* names;         // the parameters in order
  size_t count;                     // how many
  size_t required;                  // the first `required` have no default
};

// Builds a Signature over a static array of names:
//   static constexpr const char* NAMES[] = {"obs", "capture_mask"};
//   static const bind::Signature SIG = bind::signature("_ZanvoVecEnv.capture_snapshots()", NAMES);
template <size_t N>
constexpr Signature signature(const char* full_name, const char* const (&names)[N], size_t required = N) {
  return Signature{full_name, names, N, required};
}

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS): fills out[0..sig.count)
// with borrowed references, null for each parameter not given (so its default
// applies). `out` must have room for sig.count entries.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
// Tuple and dict form (tp_new; `kwargs` may be null).
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// A parsed argument slot that holds None counts as "not given" where None is
// accepted: is_none_or_missing(out[i]).
inline bool is_none_or_missing(PyObject* o) { return o == nullptr || o == Py_None; }

// ---------------------------------------------------------------------------
// Conversions of one argument
//
// Each takes the argument's name `arg` (or null for an item of a sequence);
// on failure the exception keeps its class and text and gets the note
// "while processing '<arg>'".

// int or any object with __index__ (bool as 0/1), 0..2^64-1; the interpreter's
// OverflowError / TypeError otherwise.
std::optional<uint64_t> to_u64(PyObject* o, const char* arg);
// The same in -2^63..2^63-1.
std::optional<int64_t> to_i64(PyObject* o, const char* arg);
// An integer in 0..255; any other integer: OverflowError
// "out of range integral type conversion attempted".
std::optional<uint8_t> to_u8(PyObject* o, const char* arg);
// True/False, or a NumPy boolean scalar (type "bool_" or "bool" of module
// "numpy") asked through its __bool__; anything else TypeError.
std::optional<bool> to_bool(PyObject* o, const char* arg);
// The interpreter's float conversion.
std::optional<double> to_f64(PyObject* o, const char* arg);
// A str (or subclass) as UTF-8.
std::optional<std::string> to_utf8(PyObject* o, const char* arg);
// bytes / bytearray (or subclasses): their bytes; any other sequence: each item
// as to_u8. A str: TypeError.
std::optional<std::vector<uint8_t>> to_bytes_like(PyObject* o, const char* arg);

// Runs `convert` (which returns a std::optional) and turns running out of
// memory inside it (std::bad_alloc, std::length_error) into MemoryError with
// an empty result. For conversions, which change nothing but their own
// result: whatever they collected is gone with the unwinding.
template <class Convert>
auto memory_guarded(Convert&& convert) -> decltype(convert());

// The sequence protocol shared by every "sequence of X": refuses a str
// (TypeError "a str cannot be converted into a list") and a non-sequence
// (TypeError "'<type>' object is not an instance of 'Sequence'"), asks the
// length once as a size hint (its failure is ignored) and gives an iterator
// over the items. Adds no note.
bool open_sequence(PyObject* o, Ref& iterator, size_t& size_hint);

// The most entries a sequence's reported length reserves at once: the length
// is the object's own claim, so it only sizes a first reservation, and the
// list grows with the items that iteration really gives.
constexpr size_t SEQUENCE_RESERVE_LIMIT = 4096;

// Sequence of X: `convert(PyObject*)` returns std::optional<T> (exception set
// when empty). With `none_allowed`, None items become empty entries of the
// result's std::optional<T>; the first failing item ends the conversion and
// gets the note naming `arg`. Running out of memory while the items are
// collected raises MemoryError, with the note.
template <class T, class Convert>
std::optional<std::vector<T>> to_sequence(PyObject* o, const char* arg, Convert&& convert);
template <class T, class Convert>
std::optional<std::vector<std::optional<T>>> to_optional_sequence(PyObject* o, const char* arg,
                                                                  Convert&& convert);

// Sequences used by the methods and the constructor.
// seeds: each None or an unsigned 64-bit integer.
std::optional<std::vector<std::optional<uint64_t>>> to_optional_u64_sequence(PyObject* o, const char* arg);
// state_catalog_names: each a str.
std::optional<std::vector<std::string>> to_utf8_sequence(PyObject* o, const char* arg);
// state_catalog_data: each bytes-like.
std::optional<std::vector<std::vector<uint8_t>>> to_bytes_like_sequence(PyObject* o, const char* arg);
// payloads: each None or bytes-like.
std::optional<std::vector<std::optional<std::vector<uint8_t>>>> to_optional_bytes_like_sequence(PyObject* o,
                                                                                                const char* arg);
// Items that must be instances of `type` (or a subclass), each None or a
// strong reference; else TypeError "'<type>' object is not an instance of
// '<qualname of type>'". (snapshots)
std::optional<std::vector<Ref>> to_optional_instance_sequence(PyObject* o, const char* arg, PyTypeObject* type);

// ---------------------------------------------------------------------------
// The object's borrow flag
//
// 0 free, n > 0 shared borrows, -1 one exclusive borrow. Lives in the object
// record (`std::atomic<int64_t> borrow_flag{0}`).

using BorrowFlag = std::atomic<int64_t>;

// A held borrow; releases it when destroyed. Empty (ok() false) when refused,
// with RuntimeError "Already borrowed" (exclusive) or "Already mutably
// borrowed" (shared) set.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& o) noexcept : flag_(o.flag_), exclusive_(o.exclusive_) { o.flag_ = nullptr; }
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() { reset(); }

  // Exclusive: one CAS 0 -> -1.
  static BorrowGuard exclusive(BorrowFlag& flag);
  // Shared: +1 unless the flag is -1 (retries lost races, never waits).
  static BorrowGuard shared(BorrowFlag& flag);

  bool ok() const { return flag_ != nullptr; }
  explicit operator bool() const { return ok(); }
  // Releases the borrow now (store 0, or decrement by 1).
  void reset();

 private:
  BorrowFlag* flag_ = nullptr;
  bool exclusive_ = false;
};

// ---------------------------------------------------------------------------
// NumPy array arguments

enum class Element : uint8_t { Bool, UInt8, Int16, UInt16, Int32, UInt32, Int64, Float32 };
enum class Access : uint8_t { ReadOnly, Writable };

constexpr size_t MAX_DIMS = 4;

// The C type of an element kind, for span<T>().
template <Element E> struct ElementType;
template <> struct ElementType<Element::Bool> { using type = uint8_t; };  // one byte, 0 or 1
template <> struct ElementType<Element::UInt8> { using type = uint8_t; };
template <> struct ElementType<Element::Int16> { using type = int16_t; };
template <> struct ElementType<Element::UInt16> { using type = uint16_t; };
template <> struct ElementType<Element::Int32> { using type = int32_t; };
template <> struct ElementType<Element::UInt32> { using type = uint32_t; };
template <> struct ElementType<Element::Int64> { using type = int64_t; };
template <> struct ElementType<Element::Float32> { using type = float; };

// A converted array argument: holds the array object, its buffer view and its
// registry borrow until destroyed (move-only). Its memory is read or written
// through data(); for one flat block the array must pass c_contiguous().
class ArrayArg {
 public:
  ArrayArg() = default;
  ArrayArg(const ArrayArg&) = delete;
  ArrayArg& operator=(const ArrayArg&) = delete;
  ArrayArg(ArrayArg&& o) noexcept;
  ArrayArg& operator=(ArrayArg&& o) noexcept;
  ~ArrayArg() { reset(); }

  // Gives back the registry borrow and the buffer, drops the reference.
  void reset();

  bool ok() const { return object_ != nullptr; }
  void* data() const { return data_; }
  size_t ndim() const { return ndim_; }
  size_t shape(size_t d) const { return shape_[d]; }
  const std::array<size_t, MAX_DIMS>& shape() const { return shape_; }
  // Stride of dimension d in elements (negative for reversed views); only
  // meaningful when stride_whole(d).
  ptrdiff_t stride(size_t d) const { return elem_strides_[d]; }
  // The element count (product of the lengths).
  size_t count() const { return count_; }
  // The contiguity rule: a length is 0, or going from the last dimension to
  // the first, every dimension longer than 1 has element stride = product of
  // the lengths after it (dimensions of length 1 are skipped).
  bool c_contiguous() const;
  // The data pointer is a multiple of the element size (a contiguous array's
  // every element is then naturally aligned). Element sizes are powers of two.
  bool aligned() const { return (reinterpret_cast<uintptr_t>(data_) & (itemsize_ - 1)) == 0; }

  // The elements as one flat span (use after the contiguity check).
  template <class T>
  std::span<T> span() const {
    return std::span<T>(static_cast<T*>(data_), count_);
  }

 private:
  friend bool convert_array_into(PyObject*, const char*, Element, size_t, Access, ArrayArg&);
  PyObject* object_ = nullptr;  // strong reference to the array
  Py_buffer view_{};
  bool has_view_ = false;
  uint64_t registry_id_ = 0;  // 0: no registry borrow
  PyObject* owner_ = nullptr;  // strong reference to the owner of the memory while registered
  void* data_ = nullptr;
  size_t ndim_ = 0;
  size_t count_ = 0;
  size_t itemsize_ = 0;
  std::array<size_t, MAX_DIMS> shape_{};
  std::array<ptrdiff_t, MAX_DIMS> elem_strides_{};
  std::array<bool, MAX_DIMS> stride_whole_{};  // byte stride is a multiple of the item size
};

// Converts `obj` (argument `arg`) into `out`:
// 1. an instance of numpy.ndarray or a subclass (by its real type: a claimed
//    __class__ counts for nothing), with exactly `ndim` dimensions and element
//    type `element` (native byte order); otherwise, and also when NumPy cannot
//    export the array's buffer (datetime64 elements, say), TypeError
//    "'<type>' object is not an instance of 'ndarray'" (for None: "'None' is
//    not an instance of 'ndarray'");
// 2. an array whose element count or byte span does not fit in one array
//    (huge strides) cannot be C-contiguous: ValueError "<arg> must be
//    C-contiguous", as the contiguity check would say, without the note;
// 3. the registry borrow: shared for ReadOnly, exclusive for Writable.
//    Refusals: ValueError "<arg> is read-only" (a Writable argument whose array
//    is not writeable) and ValueError "<arg> overlaps another array argument"
//    (a conflicting borrowed region, of this call or of any other call in the
//    process).
// Every other failure gets the "while processing '<arg>'" note.
bool convert_array_into(PyObject* obj, const char* arg, Element element, size_t ndim, Access access, ArrayArg& out);
inline std::optional<ArrayArg> to_array(PyObject* obj, const char* arg, Element element, size_t ndim,
                                        Access access) {
  ArrayArg a;
  if (!convert_array_into(obj, arg, element, ndim, access, a)) return std::nullopt;
  return std::optional<ArrayArg>(std::move(a));
}

// numpy.ndarray, imported once and kept for the process (null with the import
// error set when NumPy cannot be imported).
PyTypeObject* ndarray_type();

// ---------------------------------------------------------------------------
// The process-wide registry of array borrows
//
// Shared by every extension module built on this layer: the first module that
// needs it stores a capsule named "korva_binding.array_borrow_registry" as the
// attribute `_korva_binding_array_borrow_registry_v1` of the `sys` module;
// later modules (and later imports) find it there. The capsule points to a
// plain C record (a version, an opaque state and two functions), so modules
// built apart agree on it. Only touched with the interpreter lock held.
//
// Regions: the object that owns the memory (found by following an array's
// base through numpy.ndarray's own `base` descriptor, a memoryview's .obj and
// any other object's .base; the converted argument holds a reference to it
// while the region is registered), the byte range its elements span, the data
// pointer, the gcd of the byte strides of the dimensions longer than 1, the
// item size. Two regions
// conflict when they have the same base object, their byte ranges overlap and
// their elements can meet: the data-pointer difference, taken modulo the gcd
// of both regions' strides, falls within an element (for equal element sizes
// and element-aligned strides this is "the difference is a multiple of the
// gcd"; regions that only interleave, like the even and odd elements of one
// array, never conflict). A shared borrow is refused only by a conflicting
// exclusive one; an exclusive borrow by any conflicting one.

struct ArrayRegion {
  const void* base;  // identity of the owner of the memory
  uintptr_t lo;      // first byte
  uintptr_t hi;      // one past the last byte (lo == hi: no bytes)
  uintptr_t data;    // data pointer
  uint64_t stride_gcd;
  uint64_t itemsize;
};

// Registers a borrow and returns its id (never 0). Returns 0 when the borrow
// conflicts (no exception set) or when the registry cannot be set up (the
// exception set; tell the two apart with PyErr_Occurred()).
uint64_t registry_acquire(const ArrayRegion& region, bool exclusive);
void registry_release(uint64_t id);

// ---------------------------------------------------------------------------
// Shared argument checks (ValueError on failure)

// "<arg> length must be <num_envs>, got <count>".
bool check_lane_count(const char* arg, uint64_t num_envs, uint64_t count);
// "obs shape must be (n, s, h, w), got [a, b, c, d]": obs must have exactly
// the lengths (num_envs, frame_stack x planes, resize_height, resize_width).
bool check_obs_shape(const ArrayArg& obs, const vec::EnvConfig& config);
// The expected observation shape of a configuration.
std::array<size_t, 4> obs_shape(const vec::EnvConfig& config);
// The layout of one array, checked where its contiguity is: "<arg> must be
// C-contiguous" (or `contiguity_message` when given) unless the array passes
// the contiguity rule, then "<arg> must be aligned" unless its data pointer is
// a multiple of its element size (the bodies read and write the elements in
// place as their C type).
bool check_layout(const ArrayArg& array, const char* arg, const char* contiguity_message = nullptr);

// Shape texts: "(8, 4, 84, 84)" and "[8, 4, 84, 85]".
std::string shape_tuple_text(std::span<const size_t> shape);
std::string shape_list_text(std::span<const size_t> shape);

// ---------------------------------------------------------------------------
// The hand-over: lane work with the interpreter lock released
//
// Releases the interpreter lock (PyEval_SaveThread), runs `body` on `pool`
// (a worker of a dedicated pool when there is one, the calling thread waiting;
// else on the calling thread with its parallel loops on the process-wide
// pool), retakes the lock (PyEval_RestoreThread) and returns the body's
// result. `pool` null means no pool at all: the body runs on this thread. The
// body must not touch any Python object. An internal defect or other C++
// exception in the body stops the process (see boundary).
template <class Body>
auto run_released(const vec::WorkerPool* pool, Body&& body) -> std::invoke_result_t<Body&>;

// ---------------------------------------------------------------------------
// Available CPU count

// The number of CPUs in the process's affinity mask (sched_getaffinity),
// capped by the cgroup CPU quota when one applies (v2 cpu.max, else v1
// cpu.cfs_quota_us / cpu.cfs_period_us, rounded up), at least 1; nullopt when
// the affinity mask cannot be read.
std::optional<size_t> available_cpu_count();

// ---------------------------------------------------------------------------
// Small builders used by the module's methods

// A new Python int (null with the exception set on failure).
inline PyObject* py_int(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* py_int_signed(int64_t v) { return PyLong_FromLongLong(v); }
// A new tuple of the lengths (for shape queries).
PyObject* shape_tuple(std::span<const size_t> shape);

// Heap-type instances: allocate through the type's tp_alloc slot (a new
// instance with zeroed memory, null with the exception set), and free after
// the payload's destructor ran (the type's tp_free, then the instance's
// reference to its type is dropped). C++ members live in a payload record
// built with placement new after allocation and destroyed before freeing:
//   PyObject* self = alloc_instance(type);   new (&payload_of<P>(self)) P{...};
//   dealloc: payload_of<P>(self).~P();       free_instance(self);
PyObject* alloc_instance(PyTypeObject* type);
void free_instance(PyObject* self);

// The payload placed after the object header of an instance whose basicsize
// was given as sizeof(InstanceOf<T>).
template <class T>
struct InstanceOf {
  PyObject ob_base;
  T payload;
};
template <class T>
T& payload_of(PyObject* self) {
  return reinterpret_cast<InstanceOf<T>*>(self)->payload;
}

// ===========================================================================
// Template definitions

template <class Convert>
auto memory_guarded(Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  PyErr_NoMemory();
  return std::nullopt;
}

namespace detail {
// The items of `o` in a new list, without the note.
template <class Entry, bool Optional, class Convert>
std::optional<std::vector<Entry>> collect_sequence(PyObject* o, Convert& convert) {
  Ref it;
  size_t hint = 0;
  if (!open_sequence(o, it, hint)) return std::nullopt;
  std::vector<Entry> out;
  out.reserve(std::min(hint, SEQUENCE_RESERVE_LIMIT));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if constexpr (Optional) {
      if (item.get() == Py_None) {
        out.emplace_back(std::nullopt);
        continue;
      }
    }
    auto v = convert(item.get());
    if (!v) return std::nullopt;
    out.emplace_back(std::move(*v));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return std::optional<std::vector<Entry>>(std::move(out));
}

template <class Entry, bool Optional, class Convert>
std::optional<std::vector<Entry>> convert_sequence(PyObject* o, const char* arg, Convert& convert) {
  auto out = memory_guarded([&] { return collect_sequence<Entry, Optional>(o, convert); });
  if (!out) note_argument(arg);
  return out;
}
}  // namespace detail

template <class T, class Convert>
std::optional<std::vector<T>> to_sequence(PyObject* o, const char* arg, Convert&& convert) {
  return detail::convert_sequence<T, false>(o, arg, convert);
}

template <class T, class Convert>
std::optional<std::vector<std::optional<T>>> to_optional_sequence(PyObject* o, const char* arg,
                                                                  Convert&& convert) {
  return detail::convert_sequence<std::optional<T>, true>(o, arg, convert);
}

template <class Body>
auto run_released(const vec::WorkerPool* pool, Body&& body) -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  auto guarded = [&]() noexcept -> R { return boundary(body); };
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    if (pool) {
      pool->run(guarded);
    } else {
      guarded();
    }
    PyEval_RestoreThread(state);
  } else {
    std::optional<R> result;
    if (pool) {
      pool->run([&]() noexcept { result.emplace(guarded()); });
    } else {
      result.emplace(guarded());
    }
    PyEval_RestoreThread(state);
    return std::move(*result);
  }
}

}  // namespace bind
