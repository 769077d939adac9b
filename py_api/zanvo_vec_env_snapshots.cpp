// The snapshot methods: capture_snapshots and decode_snapshots, which make
// KorvaLiveSnapshot handles bound to this environment instance, and
// reset_mixed_into, which puts handles (or catalog and power-on starts) back
// into selected lanes. Checks run in their fixed order before anything
// changes; every borrow is given back on every way out.
#include <optional>
#include <string>
#include <vector>

#include "portable_snapshot.h"
#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

using bind::Access;
using bind::ArrayArg;
using bind::Element;
using bind::Ref;

// A new list of one handle (or None) per lane from optional snapshots, each
// handle with its own share of `token`. Null with the interpreter's error set
// when an object cannot be made (everything made so far is released).
PyObject* wrap_snapshots(std::vector<std::optional<vec::LaneSnapshot>>& snapshots, const InstanceTokenRef& token) {
  // Every handle is made before the list exists, so a failure half way only has to drop these
  // references and never leaves a partly filled list behind. A lane without a snapshot keeps a
  // null reference here.
  std::vector<Ref> handles(snapshots.size());
  for (size_t i = 0; i < snapshots.size(); ++i) {
    if (!snapshots[i]) continue;
    handles[i] = Ref::steal(korva_live_snapshot_create(std::move(*snapshots[i]), token));
    // Moving out of the optional leaves it engaged with an emptied snapshot, so it is cleared
    // explicitly, also when making the handle failed.
    snapshots[i].reset();
    if (!handles[i]) return nullptr;
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(handles.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < handles.size(); ++i) {
    // PyList_SetItem takes over one reference per item. The handle therefore gives up its own, and
    // None needs a new one for each lane that uses it.
    PyObject* item = handles[i] ? handles[i].release() : Py_NewRef(Py_None);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// -- capture_snapshots --

constexpr const char* CAPTURE_PARAMS[] = {"obs", "capture_mask"};
const bind::Signature CAPTURE_SIGNATURE = bind::signature("_ZanvoVecEnv.capture_snapshots()", CAPTURE_PARAMS);

// Runs with the interpreter lock held from start to end. The environment is only read, so a shared
// borrow is enough.
PyObject* capture_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2] = {};
  if (!bind::parse_fastcall(CAPTURE_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg obs, capture_mask;
  if (!bind::convert_array_into(slots[0], "obs", Element::UInt8, 4, Access::ReadOnly, obs)) return nullptr;
  if (!bind::convert_array_into(slots[1], "capture_mask", Element::Bool, 1, Access::ReadOnly, capture_mask)) {
    return nullptr;
  }

  const vec::KorvaVecEnv& env = record.env;
  // The whole shape is compared at once, including the lane dimension, so a wrong number of lanes
  // in obs gives this message and not the lane-count one.
  if (obs.shape() != bind::obs_shape(env.config)) {
    return bind::raise_null(PyExc_ValueError, "obs has an incorrect shape");
  }
  if (!bind::check_lane_count("capture_mask", env.config.num_envs, capture_mask.count())) return nullptr;
  if (!bind::check_layout(obs, "obs")) return nullptr;
  if (!bind::check_layout(capture_mask, "capture_mask")) return nullptr;

  auto captured = env.capture_snapshots(obs.span<const uint8_t>(), capture_mask.span<const uint8_t>());
  if (auto* refusal = std::get_if<std::string>(&captured)) {
    return bind::raise_null(PyExc_RuntimeError, *refusal);
  }
  // The snapshots are moved out of the result into the handles. Each handle shares this instance's
  // token, which reset_mixed_into later compares.
  return wrap_snapshots(std::get<0>(captured), record.instance_token);
}

// -- decode_snapshots --

constexpr const char* DECODE_PARAMS[] = {"payloads"};
const bind::Signature DECODE_SIGNATURE = bind::signature("_ZanvoVecEnv.decode_snapshots()", DECODE_PARAMS);

// Takes one entry per lane, and an absent payload gives None at the same index: for three lanes,
// payloads at 0 and 2 yield [handle, None, handle]. No lane is changed; the handles take effect
// only when passed to reset_mixed_into.
PyObject* decode_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(DECODE_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;

  auto payloads = bind::to_optional_bytes_like_sequence(slots[0], "payloads");
  if (!payloads) return nullptr;
  const vec::KorvaVecEnv& env = record.env;
  if (!bind::check_lane_count("payloads", env.config.num_envs, payloads->size())) return nullptr;

  // The first refusal ends the loop; what was decoded before it is dropped.
  std::vector<std::optional<vec::LaneSnapshot>> decoded(payloads->size());
  for (size_t i = 0; i < payloads->size(); ++i) {
    const auto& payload = (*payloads)[i];
    if (!payload) continue;
    // The lane index goes into the decoding together with the environment, so a payload is decoded
    // for the position it has in the sequence.
    auto result = vec::decode_portable_snapshot(env, i, *payload);
    if (auto* refusal = std::get_if<std::string>(&result)) return bind::raise_null(PyExc_ValueError, *refusal);
    decoded[i].emplace(std::move(std::get<vec::LaneSnapshot>(result)));
  }
  // Decoded handles get the token of the decoding instance, so they pass the ownership test in
  // reset_mixed_into here and fail it in any other instance.
  return wrap_snapshots(decoded, record.instance_token);
}

// -- reset_mixed_into --

constexpr const char* MIXED_PARAMS[] = {"obs", "reset_mask", "state_indices", "seeds", "snapshots"};
const bind::Signature MIXED_SIGNATURE = bind::signature("_ZanvoVecEnv.reset_mixed_into()", MIXED_PARAMS);

// Works in two phases. The first validates every lane and copies every snapshot with the lock
// held; the second resets the lanes with the lock released. A refusal in the first phase, even for
// the last lane, leaves all lanes as they were.
PyObject* reset_mixed_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[5] = {};
  if (!bind::parse_fastcall(MIXED_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;

  ResetArgs a;
  if (!a.convert(slots)) return nullptr;
  auto handles = to_snapshot_sequence(slots[4], "snapshots");
  if (!handles) return nullptr;

  vec::KorvaVecEnv& env = record.env;
  const uint64_t n = env.config.num_envs;
  // Besides refusing bad input, this makes the per-lane indexing below valid: mask, indices, seeds
  // and handles all have n entries once it passes.
  if (!a.check(env.config, "snapshots", handles->size())) return nullptr;
  const std::span<const uint8_t> mask = a.mask();
  const std::span<const int32_t> indices = a.indices();

  // The snapshot requests, lane by lane: each handle's rules in their order,
  // then a copy of its snapshot (released with the call whatever happens).
  const size_t catalog_size = env.state_catalog.size();
  std::vector<std::optional<vec::LaneSnapshot>> requests(n);
  // These point into the elements of requests, which is sized up front and must not grow or shrink
  // while they are in use. A null entry means the lane has no snapshot.
  std::vector<const vec::LaneSnapshot*> request_ptrs(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    const bool selected = mask[i] != 0;
    const Ref& handle = (*handles)[i];
    if (!handle) {
      // An unselected lane's index is not looked at. For a selected one with 3 catalog entries, 0
      // to 2 pass and 3 or -1 is refused.
      if (selected && !state_index_ok(indices[i], catalog_size)) return raise_bad_state_index(i);
      continue;
    }
    if (!selected) {
      return bind::raise_null(PyExc_ValueError, "snapshots may only be supplied for selected reset lanes");
    }
    // With a snapshot, -1 is required even when a catalog exists, although a selected lane without
    // a handle would then be refused for that same value.
    if (indices[i] != -1) {
      return bind::raise_null(PyExc_ValueError, "snapshot reset lanes must use the -1 state-index sentinel");
    }
    // Tests whether a seed was given, not its value, so a seed of 0 is refused too.
    if (a.seeds[i]) {
      return bind::raise_null(PyExc_ValueError, "snapshot reset lanes cannot also specify a seed");
    }
    const KorvaLiveSnapshotRecord* snapshot = korva_live_snapshot_record(handle.get());
    if (snapshot == nullptr) bind::fatal("reset_mixed_into: a converted handle without its record");
    // Identity is the token's address, not its contents. Because a handle shares ownership of its
    // token, that address cannot be reused while the handle lives, so a handle that outlasts its
    // environment cannot match a newer one by chance.
    if (snapshot->instance_token.get() != record.instance_token.get()) {
      return bind::raise_null(PyExc_ValueError, "snapshot belongs to a different environment instance");
    }
    // Copying leaves the handle intact, so it can be used again later or given for several lanes
    // in one call.
    requests[i].emplace(snapshot->snapshot.copy());
    request_ptrs[i] = &*requests[i];
  }
  // Checked after the lane rules, so a bad handle is reported ahead of a non-contiguous obs.
  if (!bind::check_layout(a.obs, "obs")) return nullptr;

  const vec::ResetRequest request{a.obs.span<uint8_t>(), mask, indices,
                                  std::span<const std::optional<uint64_t>>(a.seeds),
                                  std::span<const vec::LaneSnapshot* const>(request_ptrs)};
  // The spans in the request refer to locals of this function, which outlive the call. A failure
  // comes back as a value and is raised only afterwards, since setting a Python exception needs
  // the interpreter lock.
  const auto missing = bind::run_released(record.pool(), [&] { return env.reset_lanes_mixed(request); });
  if (missing) return bind::raise_null(PyExc_ValueError, missing->message());
  Py_RETURN_NONE;
}

}  // namespace

PyObject* zanvo_capture_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return capture_snapshots(self, args, nargs, kwnames); });
}

PyObject* zanvo_decode_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return decode_snapshots(self, args, nargs, kwnames); });
}

PyObject* zanvo_reset_mixed_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return reset_mixed_into(self, args, nargs, kwnames); });
}

}  // namespace pyapi
