// seed and the profiler methods: the three switches (exclusive borrow) and the
// merged report (shared borrow). All run with the interpreter lock held on the
// calling thread.
#include <string>
#include <variant>

#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

// -- seed --

constexpr const char* SEED_PARAMS[] = {"seed"};
const bind::Signature SEED_SIGNATURE = bind::signature("_ZanvoVecEnv.seed()", SEED_PARAMS);

PyObject* seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(SEED_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  // Taken before the value is converted, so when the object is already borrowed that refusal comes
  // first, whatever was passed as the seed.
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;
  const std::optional<uint64_t> value = bind::to_u64(slots[0], "seed");
  if (!value) return nullptr;
  // Reached only after parsing, borrowing and conversion have all succeeded, so a refused call
  // leaves the environment's seeding as it was.
  record.env.reseed(*value);
  Py_RETURN_NONE;
}

// -- the switches --

template <class Action>
PyObject* with_exclusive(PyObject* self, Action&& action) {
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;
  // Runs while the exclusive borrow is held. Whatever the action returns is dropped, so a switch
  // that could fail would need another way to report it.
  action(record.env);
  Py_RETURN_NONE;
}

// -- profiler_snapshot --

constexpr uint64_t DEFAULT_TOP_N = 64;
constexpr const char* SNAPSHOT_PARAMS[] = {"top_n"};
// The final 0 makes top_n optional; an omitted argument leaves its slot null, which the method
// tests for.
const bind::Signature SNAPSHOT_SIGNATURE = bind::signature("_ZanvoVecEnv.profiler_snapshot()", SNAPSHOT_PARAMS, 0);

PyObject* profiler_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(SNAPSHOT_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;
  // Only an omitted top_n takes the default; an explicit None is converted
  // like any other value (and refused).
  uint64_t top_n = DEFAULT_TOP_N;
  // So profiler_snapshot() asks for 64 and profiler_snapshot(5) for 5, while an explicit 0 is
  // passed on as 0 and not replaced by the default.
  if (slots[0] != nullptr) {
    const std::optional<uint64_t> value = bind::to_u64(slots[0], "top_n");
    if (!value) return nullptr;
    top_n = *value;
  }
  auto report = record.env.profiler_report(top_n);
  // The report is either a refusal or the text. The refusal has to be ruled out first, because
  // std::get on the wrong alternative throws.
  if (auto* refusal = std::get_if<vec::ProfilerNotEnabled>(&report)) {
    return bind::raise_null(PyExc_ValueError, refusal->message);
  }
  const std::string& text = std::get<std::string>(report);
  // The explicit length avoids a scan for a terminator. The bytes are decoded as UTF-8 into a new
  // string object, so `report` may go when the method returns.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

PyObject* zanvo_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return seed(self, args, nargs, kwnames); });
}

// The unnamed second parameter is the unused argument slot that the METH_NOARGS calling convention
// requires.
PyObject* zanvo_enable_profiler(PyObject* self, PyObject*) {
  return bind::boundary([&] { return with_exclusive(self, [](vec::KorvaVecEnv& env) { env.enable_profiler(); }); });
}

PyObject* zanvo_reset_profiler(PyObject* self, PyObject*) {
  return bind::boundary([&] { return with_exclusive(self, [](vec::KorvaVecEnv& env) { env.reset_profiler(); }); });
}

PyObject* zanvo_disable_profiler(PyObject* self, PyObject*) {
  return bind::boundary(
      [&] { return with_exclusive(self, [](vec::KorvaVecEnv& env) { env.disable_profiler(); }); });
}

PyObject* zanvo_profiler_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return profiler_snapshot(self, args, nargs, kwnames); });
}

}  // namespace pyapi
