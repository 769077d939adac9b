// The binding layer's general part: process stop, raising and notes, the
// argument parser, the scalar and sequence conversions, the borrow flag, the
// available CPU count and small builders.
#include "binding.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>

namespace bind {

// ---------------------------------------------------------------------------
// Process stop and raising

void fatal(const char* message) {
  // The message is flushed before the abort, because abort need not write out buffered stream
  // data.
  std::fputs(message, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// The constant false lets a caller set the exception and leave in one statement, as in return
// raise(...). The text is passed as a C string, so a NUL inside the message would end it early.
bool raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return false;
}

// The counterpart of raise for functions that report failure with a null object.
PyObject* raise_null(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return nullptr;
}

// Does nothing for a null name or when no exception is pending, so callers can invoke it on any
// failure path.
void note_argument(const char* arg) {
  if (arg == nullptr || !PyErr_Occurred()) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching takes the exception out of the thread state, so the calls below run with none
  // pending. PyErr_Restore at the end puts it back and consumes the three references.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Normalizing does not store the traceback on the exception object, so it is attached by hand
  // before add_note can see the object.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  // Exceptions have add_note from Python 3.11 on; on an older interpreter the exception goes on
  // without the note.
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    std::string note = std::string("while processing '") + arg + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r == nullptr) {
      PyErr_Clear();  // the exception stays as it was, without the note
    } else {
      Py_DECREF(r);
    }
  }
  PyErr_Restore(type, value, tb);
}

namespace {

// UTF-8 text of a str object; `fallback` when it has none.
std::string text_of(PyObject* s, const char* fallback) {
  // Null is accepted because type_qualname passes on a name lookup that failed.
  if (s == nullptr || !PyUnicode_Check(s)) return fallback;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

std::string type_qualname(PyTypeObject* type) {
  // Keep any exception in flight: this is called while building messages.
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  PyErr_Fetch(&et, &ev, &etb);
  Ref name = Ref::steal(PyType_GetQualName(type));
  if (!name) PyErr_Clear();
  std::string text = text_of(name.get(), "<unknown>");
  PyErr_Restore(et, ev, etb);
  return text;
}

std::string type_qualname_of(PyObject* obj) { return type_qualname(Py_TYPE(obj)); }

// None is named as a value and other objects by their type: with "str" expected, None gives 'None'
// is not an instance of 'str', and 5 gives 'int' object is not an instance of 'str'.
bool raise_not_instance(PyObject* obj, const char* expected_qualname) {
  std::string message = "'";
  if (obj == Py_None) {
    message.append("None' is not an instance of '");
  } else {
    message.append(type_qualname_of(obj));
    message.append("' object is not an instance of '");
  }
  message.append(expected_qualname);
  message.append("'");
  return raise(PyExc_TypeError, message);
}

// ---------------------------------------------------------------------------
// Argument parser

namespace {

bool too_many_positional(const Signature& sig, Py_ssize_t nargs) {
  std::ostringstream m;
  m.imbue(std::locale::classic());  // counts in plain digits whatever the host's C++ locale
  m << sig.full_name << " takes ";
  // A signature without optional arguments states one number, others a range: with 1 required of 3
  // and 4 given, the text reads "takes from 1 to 3 positional arguments but 4 were given".
  if (sig.required == sig.count) {
    m << sig.count;
  } else {
    m << "from " << sig.required << " to " << sig.count;
  }
  m << " positional arguments but " << nargs << (nargs == 1 ? " was" : " were") << " given";
  return raise(PyExc_TypeError, m.str());
}

// Places one keyword argument into its slot.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, std::string(sig.full_name) + " keywords must be strings");
  for (size_t j = 0; j < sig.count; ++j) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[j]) == 0) {
      // A filled slot means the argument already came by position or through an earlier keyword.
      // This works only because the parsers clear the slots and place the positional arguments
      // first.
      if (out[j] != nullptr) {
        return raise(PyExc_TypeError,
                     std::string(sig.full_name) + " got multiple values for argument '" + sig.names[j] + "'");
      }
      out[j] = value;
      return true;
    }
  }
  // The name itself, also when it cannot be encoded as UTF-8 (a lone surrogate).
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name, key);
  return false;
}

// The missing required arguments, if any.
bool check_missing(const Signature& sig, PyObject** out) {
  // The required arguments are the first sig.required names. Optional slots that are still null
  // are left so, which tells the caller that the argument was not given.
  std::vector<const char*> missing;
  for (size_t j = 0; j < sig.required; ++j) {
    if (out[j] == nullptr) missing.push_back(sig.names[j]);
  }
  if (missing.empty()) return true;
  std::ostringstream m;
  m.imbue(std::locale::classic());
  m << sig.full_name << " missing " << missing.size() << " required positional "
    << (missing.size() == 1 ? "argument" : "arguments") << ": ";
  // The names are joined as in prose: 'a' alone, 'a' and 'b' for two, and 'a', 'b', and 'c' for
  // three.
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        m << " and ";
      } else if (i + 1 == missing.size()) {
        m << ", and ";
      } else {
        m << ", ";
      }
    }
    m << "'" << missing[i] << "'";
  }
  return raise(PyExc_TypeError, m.str());
}

}  // namespace

// Parses the vectorcall layout: args holds nargs positional values, then the keyword values in the
// order of the names in kwnames. The slots of out receive borrowed references, so they are valid
// only while the caller's arguments are alive. On false an exception is set and out may be partly
// filled.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  // Null marks an argument as not given, and both place_keyword and check_missing depend on it.
  std::fill(out, out + sig.count, nullptr);
  // This must come before the copy below, since out has room for sig.count entries only.
  if (nargs < 0 || static_cast<size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nk = PyTuple_Size(kwnames);
    if (nk < 0) return false;
    for (Py_ssize_t k = 0; k < nk; ++k) {
      // The value of keyword k follows the positional ones: with nargs of 2, the first keyword's
      // value is args[2].
      if (!place_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_missing(sig, out);
}

// The same parsing for the tuple and dict calling convention, where either container may be null.
// The slots again hold borrowed references, here kept alive by args and kwargs.
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  std::fill(out, out + sig.count, nullptr);
  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  if (static_cast<size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next needs a dict that does not change size during the walk; place_keyword only
    // compares the key and stores the value pointer.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

// ---------------------------------------------------------------------------
// Scalar conversions

namespace {

// The object's integer value (a new int), through the index protocol.
Ref index_of(PyObject* o) {
  // An int is taken as it is, and other objects must offer __index__. A float therefore fails with
  // TypeError instead of being truncated.
  if (PyLong_Check(o)) return Ref::borrow(o);
  return Ref::steal(PyNumber_Index(o));
}

std::optional<uint8_t> u8_without_note(PyObject* o) {
  Ref v = index_of(o);
  if (!v) return std::nullopt;
  int overflow = 0;
  // A value beyond long long returns -1 with the overflow flag set and no exception, so it passes
  // the next check and is refused by the range check. That way 256 and 2**100 end in the same
  // message.
  long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (x == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || x < 0 || x > 255) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<uint8_t>(x);
}

// A copy of n bytes at p (MemoryError when it cannot be had).
std::optional<std::vector<uint8_t>> copy_bytes(const char* p, Py_ssize_t n) {
  return memory_guarded([&] {
    const auto* first = reinterpret_cast<const uint8_t*>(p);
    return std::optional<std::vector<uint8_t>>(std::in_place, first, first + n);
  });
}

std::optional<std::vector<uint8_t>> bytes_like_without_note(PyObject* o) {
  if (PyBytes_Check(o)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    // Asking for the length as well lets the bytes contain NULs; without it the call would refuse
    // them.
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return std::nullopt;
    return copy_bytes(p, n);
  }
  if (PyByteArray_Check(o)) {
    const char* p = PyByteArray_AsString(o);
    Py_ssize_t n = PyByteArray_Size(o);
    if (p == nullptr || n < 0) return std::nullopt;
    return copy_bytes(p, n);
  }
  // No argument name is given here, because to_bytes_like adds the note itself once this returns.
  return to_sequence<uint8_t>(o, nullptr, u8_without_note);
}

std::optional<std::string> utf8_without_note(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  // Fails with the encoding error still set when the text has no UTF-8 form, such as a lone
  // surrogate. On success the pointer belongs to the str object, hence the copy below.
  if (p == nullptr) return std::nullopt;
  return memory_guarded([&] { return std::optional<std::string>(std::in_place, p, static_cast<size_t>(n)); });
}

std::optional<uint64_t> u64_without_note(PyObject* o) {
  Ref v = index_of(o);
  if (!v) return std::nullopt;
  unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
  // The largest uint64 value equals the error marker, so only a pending exception tells failure
  // from a valid 2**64 - 1. Negative and larger values raise OverflowError.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(x);
}

// Whether the type is NumPy's boolean scalar type ("bool_" or "bool" of "numpy").
bool is_numpy_bool_type(PyTypeObject* type) {
  // The type is recognized by its name and module, which needs no import of NumPy. A failed lookup
  // counts as no match and its exception is cleared, so to_bool can raise its own error.
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

std::optional<uint64_t> to_u64(PyObject* o, const char* arg) {
  auto v = u64_without_note(o);
  if (!v) note_argument(arg);
  return v;
}

std::optional<int64_t> to_i64(PyObject* o, const char* arg) {
  Ref v = index_of(o);
  if (!v) {
    note_argument(arg);
    return std::nullopt;
  }
  long long x = PyLong_AsLongLong(v.get());
  // -1 is also a valid result, so the pending exception decides.
  if (x == -1 && PyErr_Occurred()) {
    note_argument(arg);
    return std::nullopt;
  }
  return static_cast<int64_t>(x);
}

std::optional<uint8_t> to_u8(PyObject* o, const char* arg) {
  auto v = u8_without_note(o);
  if (!v) note_argument(arg);
  return v;
}

// Accepts Python's two bool objects and NumPy's boolean scalar. Truthiness is not consulted, so 0,
// 1 or an empty list raise TypeError.
std::optional<bool> to_bool(PyObject* o, const char* arg) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  PyTypeObject* type = Py_TYPE(o);
  if (is_numpy_bool_type(type)) {
    // The method is read from the type and called with the object as its argument, as Python does
    // for special methods, so an attribute on the instance has no effect.
    Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__bool__"));
    if (!method) {
      PyErr_Clear();
      Ref name = Ref::steal(PyType_GetName(type));
      if (!name) PyErr_Clear();
      raise(PyExc_TypeError, "object of type '" + text_of(name.get(), "<unknown>") +
                                 "' does not define a '__bool__' conversion");
      note_argument(arg);
      return std::nullopt;
    }
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), o, nullptr));
    if (!r) {
      note_argument(arg);
      return std::nullopt;
    }
    if (r.get() == Py_True) return true;
    if (r.get() == Py_False) return false;
    raise(PyExc_TypeError, "__bool__ should return bool, returned " + type_qualname_of(r.get()));
    note_argument(arg);
    return std::nullopt;
  }
  raise_not_instance(o, "bool");
  note_argument(arg);
  return std::nullopt;
}

std::optional<double> to_f64(PyObject* o, const char* arg) {
  // Takes floats, ints and other objects that define __float__ or __index__. As -1.0 is a valid
  // value too, the error check also needs a pending exception.
  double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) {
    note_argument(arg);
    return std::nullopt;
  }
  return x;
}

std::optional<std::string> to_utf8(PyObject* o, const char* arg) {
  auto v = utf8_without_note(o);
  if (!v) note_argument(arg);
  return v;
}

std::optional<std::vector<uint8_t>> to_bytes_like(PyObject* o, const char* arg) {
  auto v = bytes_like_without_note(o);
  if (!v) note_argument(arg);
  return v;
}

// ---------------------------------------------------------------------------
// Sequences

bool open_sequence(PyObject* o, Ref& iterator, size_t& size_hint) {
  size_hint = 0;
  // A str would pass the sequence check below and be iterated as one-character strings, so it is
  // refused first.
  if (PyUnicode_Check(o)) return raise(PyExc_TypeError, "a str cannot be converted into a list");
  if (!PySequence_Check(o)) return raise_not_instance(o, "Sequence");
  // The length is only a hint. When it cannot be read, the error is dropped and the hint stays 0,
  // and the iterator decides how many items there are.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
  } else {
    size_hint = static_cast<size_t>(n);
  }
  iterator = Ref::steal(PyObject_GetIter(o));
  return static_cast<bool>(iterator);
}

std::optional<std::vector<std::optional<uint64_t>>> to_optional_u64_sequence(PyObject* o, const char* arg) {
  return to_optional_sequence<uint64_t>(o, arg, u64_without_note);
}

std::optional<std::vector<std::string>> to_utf8_sequence(PyObject* o, const char* arg) {
  return to_sequence<std::string>(o, arg, utf8_without_note);
}

std::optional<std::vector<std::vector<uint8_t>>> to_bytes_like_sequence(PyObject* o, const char* arg) {
  return to_sequence<std::vector<uint8_t>>(o, arg, bytes_like_without_note);
}

std::optional<std::vector<std::optional<std::vector<uint8_t>>>> to_optional_bytes_like_sequence(PyObject* o,
                                                                                                const char* arg) {
  return to_optional_sequence<std::vector<uint8_t>>(o, arg, bytes_like_without_note);
}

std::optional<std::vector<Ref>> to_optional_instance_sequence(PyObject* o, const char* arg, PyTypeObject* type) {
  std::string expected = type_qualname(type);
  auto item = [&](PyObject* x) -> std::optional<Ref> {
    // The item's real type decides, not the class it claims to be.
    if (!PyObject_TypeCheck(x, type)) {
      raise_not_instance(x, expected.c_str());
      return std::nullopt;
    }
    // The Ref holds its own reference, so the item stays alive even if the source sequence later
    // drops it.
    return Ref::borrow(x);
  };
  auto seq = to_optional_sequence<Ref>(o, arg, item);
  if (!seq) return std::nullopt;
  auto out = memory_guarded([&] {
    // The optional is engaged from the start, so an empty input yields an empty vector and not the
    // nullopt that means failure.
    std::optional<std::vector<Ref>> refs(std::in_place);
    refs->reserve(seq->size());
    // An absent item becomes a null Ref, which keeps each result at the index of its input; users
    // must test for null.
    for (auto& e : *seq) refs->push_back(e ? std::move(*e) : Ref());
    return refs;
  });
  if (!out) note_argument(arg);
  return out;
}

// ---------------------------------------------------------------------------
// The borrow flag

BorrowGuard BorrowGuard::exclusive(BorrowFlag& flag) {
  // The flag is 0 when free, -1 when held exclusively and n > 0 when held by n shared guards. The
  // exchange succeeds only from 0, so shared holders block it as well. The guard keeps a pointer
  // to the flag, which must outlive it.
  BorrowGuard g;
  int64_t expected = 0;
  if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    raise(PyExc_RuntimeError, "Already borrowed");
    return g;
  }
  // Set only after the exchange succeeded, so a guard that failed has nothing to give back.
  g.flag_ = &flag;
  g.exclusive_ = true;
  return g;
}

BorrowGuard BorrowGuard::shared(BorrowFlag& flag) {
  BorrowGuard g;
  int64_t seen = flag.load(std::memory_order_acquire);
  for (;;) {
    if (seen == -1) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return g;
    }
    // A failed exchange, which may also be spurious, reloads seen, and the loop tests for -1 again
    // before adding. An unconditional increment could turn an exclusive -1 into 0 and make the
    // flag look free.
    if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  g.flag_ = &flag;
  g.exclusive_ = false;
  return g;
}

void BorrowGuard::reset() {
  if (flag_ == nullptr) return;
  // While the flag is -1 no other guard can change it, so a plain store frees it. Shared holders
  // may come and go at the same time, so they must subtract their own 1 atomically.
  if (exclusive_) {
    flag_->store(0, std::memory_order_release);
  } else {
    flag_->fetch_sub(1, std::memory_order_acq_rel);
  }
  // Clearing the pointer makes a second reset harmless; a repeated release would corrupt the
  // count.
  flag_ = nullptr;
}

// ---------------------------------------------------------------------------
// Available CPU count

namespace {

// ceil(quota / period) of a cgroup limit, or nullopt when there is none.
std::optional<size_t> quota_cpus(long long quota, long long period) {
  // cgroup v1 writes a quota of -1 for no limit. Otherwise a partial CPU counts as a whole one:
  // 150000 / 100000 gives (150000 + 99999) / 100000 = 2, and 50000 / 100000 gives 1.
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<size_t>((quota + period - 1) / period);
}

// cgroup v2: "max 100000" or "<quota> <period>" in cpu.max.
std::optional<size_t> read_cpu_max(const std::string& path) {
  std::ifstream f(path);
  f.imbue(std::locale::classic());  // the kernel writes plain digits
  if (!f) return std::nullopt;
  std::string quota;
  long long period = 0;
  // The quota is read as text because it can be the word "max", which means no limit.
  if (!(f >> quota >> period) || quota == "max") return std::nullopt;
  char* end = nullptr;
  long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str()) return std::nullopt;
  return quota_cpus(q, period);
}

std::optional<long long> read_number(const std::string& path) {
  std::ifstream f(path);
  f.imbue(std::locale::classic());  // the kernel writes plain digits
  long long v = 0;
  if (!f || !(f >> v)) return std::nullopt;
  return v;
}

std::optional<size_t> cgroup_cpu_limit() {
  std::optional<size_t> limit;
  // Limits of nested groups apply together, so the smallest one found counts; levels without a
  // limit are ignored.
  auto take = [&](std::optional<size_t> v) {
    if (v && (!limit || *v < *limit)) limit = v;
  };
  // The process's groups from /proc/self/cgroup: "0::/path" (v2) and
  // "N:cpu,cpuacct:/path" (v1).
  std::string group_v2;
  std::string group_v1;
  {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
      // Only the first two colons split the line, so a path may contain more. "4:cpu,cpuacct:/a"
      // gives the controllers "cpu,cpuacct" and the path "/a".
      size_t c1 = line.find(':');
      size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
      std::string path = line.substr(c2 + 1);
      if (line.rfind("0::", 0) == 0) {
        group_v2 = path;
      } else {
        std::stringstream list(controllers);
        std::string name;
        while (std::getline(list, name, ',')) {
          // Whole names are compared, so "cpuset" or "cpuacct" alone does not select the group.
          if (name == "cpu") group_v1 = path;
        }
      }
    }
  }
  // Every group from the process's own up to the root of the mount (the own
  // group's path may not exist inside a container, whose mount is the group).
  auto each_level = [](std::string g, auto&& visit) {
    for (;;) {
      while (!g.empty() && g.back() == '/') g.pop_back();
      // The visit comes before the test for empty, so the root is covered too: "/a/b" visits
      // "/a/b", "/a" and "", while "/" visits "" once.
      visit(g);
      if (g.empty()) break;
      size_t slash = g.rfind('/');
      g = slash == std::string::npos ? std::string() : g.substr(0, slash);
    }
  };
  // This file exists at the root of a cgroup v2 mount. When it can be opened, the v1 directories
  // below are not consulted.
  std::ifstream probe("/sys/fs/cgroup/cgroup.controllers");
  if (probe) {
    each_level(group_v2, [&](const std::string& g) { take(read_cpu_max("/sys/fs/cgroup" + g + "/cpu.max")); });
    return limit;
  }
  // The v1 controller can be mounted under either name. If both lead to the same files, reading
  // them twice does not change the minimum.
  for (const char* dir : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    each_level(group_v1, [&](const std::string& g) {
      auto quota = read_number(std::string(dir) + g + "/cpu.cfs_quota_us");
      auto period = read_number(std::string(dir) + g + "/cpu.cfs_period_us");
      if (quota && period) take(quota_cpus(*quota, *period));
    });
  }
  return limit;
}

}  // namespace

// The result is the smaller of the affinity mask's CPU count and the cgroup limit, so 8 allowed
// CPUs with a limit of 2 give 2. An unreadable affinity gives nullopt, but a missing cgroup limit
// does not.
std::optional<size_t> available_cpu_count() {
  size_t affinity = 0;
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // until the call succeeds or 2**20 has been tried. Other errors end the search.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      affinity = static_cast<size_t>(CPU_COUNT_S(size, set));
      CPU_FREE(set);
      break;
    }
    // Saved first, because CPU_FREE may change errno.
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return std::nullopt;
  }
  if (affinity == 0) return std::nullopt;
  size_t count = affinity;
  if (auto limit = cgroup_cpu_limit()) count = std::min(count, *limit);
  return std::max<size_t>(count, 1);
}

// ---------------------------------------------------------------------------
// Builders and instances

PyObject* shape_tuple(std::span<const size_t> shape) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!t) return nullptr;
  for (size_t i = 0; i < shape.size(); ++i) {
    PyObject* v = PyLong_FromSize_t(shape[i]);
    // The Ref drops the partly filled tuple; slots not yet set are null, which tuple deallocation
    // accepts.
    if (v == nullptr) return nullptr;
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), v);  // steals v
  }
  return t.release();
}

PyObject* alloc_instance(PyTypeObject* type) {
  // The allocator is read from the type's slot, so a subclass's own allocator is used.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) return raise_null(PyExc_TypeError, "type has no allocator");
  return alloc(type, 0);
}

void free_instance(PyObject* self) {
  // The type and its free function are read while self still exists. An instance of a heap type
  // owns a reference to its type, which is given up last, since dropping it can destroy the type.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace bind
