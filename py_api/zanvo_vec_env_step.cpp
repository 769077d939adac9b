// step_into, reset_into and reset_masked_into: parse, take the exclusive
// borrow, convert in signature order, run the checks in their fixed order
// (nothing has changed when one refuses), then hand the body over with the
// interpreter lock released. Every borrow is given back on every way out.
#include <optional>

#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

using bind::Access;
using bind::ArrayArg;
using bind::Element;

constexpr const char* PENDING_RESET_ERROR =
    "cannot step while a terminated lane is pending reset; call reset(options={'reset_mask': ...}) first";

// A catalog-load failure of a reset body.
PyObject* reset_result(const std::optional<nes::MissingStateField>& missing) {
  if (missing) return bind::raise_null(PyExc_ValueError, missing->message());
  Py_RETURN_NONE;
}

// The first selected lane whose state index breaks the catalog rule.
std::optional<size_t> first_bad_state_index(std::span<const uint8_t> mask, std::span<const int32_t> indices,
                                            size_t catalog_size) {
  // Mask and indices are read with the same i, so both need one entry per lane; reset_masked_into
  // calls this only after check() has matched both counts to num_envs. Unselected lanes are
  // skipped and may hold any index. With mask {0, 1, 1}, indices {99, 0, 7} and a catalog of 3,
  // lane 0 is skipped, lane 1 passes and the result is 2.
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0 && !state_index_ok(indices[i], catalog_size)) return i;
  }
  return std::nullopt;
}

// -- step_into --

constexpr const char* STEP_PARAMS[] = {
    "actions", "obs",   "rewards", "terminated", "truncated", "x_pos",      "coins",     "level_hi",
    "level_lo", "lives", "score",   "scrolling",  "time",      "xscroll_hi", "xscroll_lo",
};
// A parameter added here without a row in STEP_ARRAYS still compiles and leaves a zero-initialized
// last row, while a surplus row is a compile error.
constexpr size_t STEP_COUNT = sizeof(STEP_PARAMS) / sizeof(STEP_PARAMS[0]);
const bind::Signature STEP_SIGNATURE = bind::signature("_ZanvoVecEnv.step_into()", STEP_PARAMS);

// Element type and access of each step_into argument, in signature order.
struct ArraySpec {
  Element element;
  size_t ndim;
  Access access;
};
// Rows match STEP_PARAMS by position, and the StepRequest built in step_into uses the same
// positions, so a change of order has to be made in all three places.
constexpr ArraySpec STEP_ARRAYS[STEP_COUNT] = {
    {Element::UInt8, 1, Access::ReadOnly},  // actions
    {Element::UInt8, 4, Access::Writable},  // obs
    {Element::Float32, 1, Access::Writable},  // rewards
    {Element::Bool, 1, Access::Writable},   // terminated
    {Element::Bool, 1, Access::Writable},   // truncated
    {Element::UInt16, 1, Access::Writable},  // x_pos
    {Element::UInt8, 1, Access::Writable},  // coins
    {Element::Int16, 1, Access::Writable},  // level_hi
    {Element::Int16, 1, Access::Writable},  // level_lo
    {Element::Int16, 1, Access::Writable},  // lives
    {Element::UInt32, 1, Access::Writable},  // score
    {Element::Int16, 1, Access::Writable},  // scrolling
    {Element::UInt16, 1, Access::Writable},  // time
    {Element::UInt8, 1, Access::Writable},  // xscroll_hi
    {Element::UInt8, 1, Access::Writable},  // xscroll_lo
};
// The one four-dimensional argument: it gets its own shape check and is left out of the per-lane
// count check.
constexpr size_t OBS = 1;

PyObject* step_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[STEP_COUNT] = {};
  if (!bind::parse_fastcall(STEP_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  // Held until the function returns, so it also covers the time the body runs without the
  // interpreter lock. The arrays are declared later and are therefore destroyed before the borrow
  // ends.
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg a[STEP_COUNT];
  // Name and spec come from the same index: i = 7 converts "level_hi" as a writable
  // one-dimensional Int16 array. The first failure ends the call, so the earliest bad argument in
  // signature order is the one reported.
  for (size_t i = 0; i < STEP_COUNT; ++i) {
    const ArraySpec& spec = STEP_ARRAYS[i];
    if (!bind::convert_array_into(slots[i], STEP_PARAMS[i], spec.element, spec.ndim, spec.access, a[i])) {
      return nullptr;
    }
  }

  vec::KorvaVecEnv& env = record.env;
  // Tested after conversion and before the shapes: a wrongly typed argument is reported ahead of a
  // pending reset, and a pending reset ahead of a wrong length.
  if (env.any_pending_reset) return bind::raise_null(PyExc_RuntimeError, PENDING_RESET_ERROR);
  if (!bind::check_obs_shape(a[OBS], env.config)) return nullptr;
  // With num_envs = 8, the other 14 arrays must hold 8 elements each. The counts are finished
  // before any layout is looked at, so a wrong length in the last array wins over a bad layout in
  // the first.
  for (size_t i = 0; i < STEP_COUNT; ++i) {
    if (i == OBS) continue;
    if (!bind::check_lane_count(STEP_PARAMS[i], env.config.num_envs, a[i].count())) return nullptr;
  }
  for (size_t i = 0; i < STEP_COUNT; ++i) {
    if (!bind::check_layout(a[i], STEP_PARAMS[i])) return nullptr;
  }

  // Initialized by position, with each span type matching the element type of its row; the Bool
  // arrays are viewed as uint8_t. The request holds only views, so the arrays in a must stay alive
  // until step_lanes returns.
  const vec::StepRequest request{
      a[0].span<const uint8_t>(), a[1].span<uint8_t>(),   a[2].span<float>(),     a[3].span<uint8_t>(),
      a[4].span<uint8_t>(),       a[5].span<uint16_t>(),  a[6].span<uint8_t>(),   a[7].span<int16_t>(),
      a[8].span<int16_t>(),       a[9].span<int16_t>(),   a[10].span<uint32_t>(), a[11].span<int16_t>(),
      a[12].span<uint16_t>(),     a[13].span<uint8_t>(),  a[14].span<uint8_t>(),
  };
  // Other Python threads may run during this call, so the body must not touch Python objects.
  bind::run_released(record.pool(), [&] { env.step_lanes(request); });
  Py_RETURN_NONE;
}

// -- reset_into --

constexpr const char* RESET_PARAMS[] = {"obs"};
const bind::Signature RESET_SIGNATURE = bind::signature("_ZanvoVecEnv.reset_into()", RESET_PARAMS);

// Has no pending-reset test, so it remains callable in the state where step_into refuses.
PyObject* reset_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(RESET_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg obs;
  if (!bind::convert_array_into(slots[0], "obs", Element::UInt8, 4, Access::Writable, obs)) return nullptr;

  vec::KorvaVecEnv& env = record.env;
  if (!bind::check_obs_shape(obs, env.config)) return nullptr;
  if (!bind::check_layout(obs, "obs")) return nullptr;

  const std::span<uint8_t> out = obs.span<uint8_t>();
  // The failure comes back as a plain value, and the Python exception is raised from it only after
  // run_released has returned, because raising needs the interpreter lock.
  const auto missing = bind::run_released(record.pool(), [&] { return env.reset_all(out); });
  return reset_result(missing);
}

// -- reset_masked_into --

constexpr const char* MASKED_PARAMS[] = {"obs", "reset_mask", "state_indices", "seeds"};
const bind::Signature MASKED_SIGNATURE = bind::signature("_ZanvoVecEnv.reset_masked_into()", MASKED_PARAMS);

PyObject* reset_masked_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4] = {};
  if (!bind::parse_fastcall(MASKED_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;

  ResetArgs a;
  if (!a.convert(slots)) return nullptr;

  vec::KorvaVecEnv& env = record.env;
  if (!a.check(env.config)) return nullptr;
  // The condition tests whether a lane was found, not its number, so a bad index in lane 0 is
  // reported too.
  if (auto lane = first_bad_state_index(a.mask(), a.indices(), env.state_catalog.size())) {
    return raise_bad_state_index(*lane);
  }
  // The obs layout comes last here, so an empty mask or a bad state index is reported before it.
  if (!bind::check_layout(a.obs, "obs")) return nullptr;

  // The views point into a, including its seeds, so a must outlive the reset. The last member is
  // left empty.
  const vec::ResetRequest request{a.obs.span<uint8_t>(), a.mask(), a.indices(),
                                  std::span<const std::optional<uint64_t>>(a.seeds), {}};
  const auto missing = bind::run_released(record.pool(), [&] { return env.reset_lanes_masked(request); });
  return reset_result(missing);
}

}  // namespace

// Slots follow the order of MASKED_PARAMS. On failure the members converted so far stay filled, so
// the object is usable only after a true result.
bool ResetArgs::convert(PyObject* const* slots) {
  if (!bind::convert_array_into(slots[0], "obs", Element::UInt8, 4, Access::Writable, obs)) return false;
  if (!bind::convert_array_into(slots[1], "reset_mask", Element::Bool, 1, Access::ReadOnly, reset_mask)) {
    return false;
  }
  if (!bind::convert_array_into(slots[2], "state_indices", Element::Int32, 1, Access::ReadOnly, state_indices)) {
    return false;
  }
  auto converted = bind::to_optional_u64_sequence(slots[3], "seeds");
  if (!converted) return false;
  seeds = std::move(*converted);
  return true;
}

// A caller with one more per-lane argument passes its name and count to have it checked along with
// the others; a null name skips that. The obs layout is not covered, so the caller checks it.
bool ResetArgs::check(const vec::EnvConfig& config, const char* more_name, size_t more_count) const {
  const uint64_t n = config.num_envs;
  if (!bind::check_obs_shape(obs, config)) return false;
  if (!bind::check_lane_count("reset_mask", n, reset_mask.count())) return false;
  if (!bind::check_lane_count("state_indices", n, state_indices.count())) return false;
  if (!bind::check_lane_count("seeds", n, seeds.size())) return false;
  if (more_name != nullptr && !bind::check_lane_count(more_name, n, more_count)) return false;
  if (!bind::check_layout(reset_mask, "reset_mask")) return false;
  if (!bind::check_layout(state_indices, "state_indices")) return false;
  // Reads the mask only after its count and layout have passed. Any nonzero byte selects a lane; a
  // mask of zeros, or one of length 0, falls through to the error.
  for (const uint8_t m : mask()) {
    if (m != 0) return true;
  }
  return bind::raise(PyExc_ValueError, "reset_mask must select at least one lane");
}

// A catalog of 3 accepts 0 to 2 and refuses -1 and 3; an empty catalog accepts only -1.
bool state_index_ok(int32_t index, size_t catalog_size) {
  return catalog_size > 0 ? index >= 0 && static_cast<size_t>(index) < catalog_size : index == -1;
}

// Takes the lane number, not the offending index value: lane 2 gives "state_indices[2] must index
// state_catalog".
PyObject* raise_bad_state_index(size_t lane) {
  return bind::raise_null(PyExc_ValueError, "state_indices[" + std::to_string(lane) + "] must index state_catalog");
}

// The body above has internal linkage, so other source files reach it only through this wrapper,
// which runs it inside bind::boundary. The two wrappers below work the same way.
PyObject* zanvo_step_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return step_into(self, args, nargs, kwnames); });
}

PyObject* zanvo_reset_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return reset_into(self, args, nargs, kwnames); });
}

PyObject* zanvo_reset_masked_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return reset_masked_into(self, args, nargs, kwnames); });
}

}  // namespace pyapi
