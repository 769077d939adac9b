// The record inside a _ZanvoVecEnv object and the functions that make up the
// class: the constructor, the release, the methods and the attribute getters.
// Each group is defined in the file named beside it; the type's tables
// (zanvo_vec_env_type.cpp) list them in the class's table order.
//
// Adding a method: declare its function here under the file that defines it,
// and add its row to the method table at its place in table order.
#pragma once

#include "type_objects.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "korva_vec_env.h"
#include "worker_pool.h"

namespace pyapi {

// What a _ZanvoVecEnv object owns, after the object header.
struct ZanvoVecEnvRecord {
  vec::KorvaVecEnv env;
  InstanceTokenRef instance_token;             // fresh per construction, one owner
  std::optional<vec::WorkerPool> thread_pool;  // present only for a dedicated pool
  uint64_t num_threads = 1;                    // the same value as env.config.thread_count
  bind::BorrowFlag borrow_flag{0};

  // The pool that lane work is handed to: the dedicated pool, or none (the
  // body then runs on the calling thread, its loops on the process-wide pool).
  const vec::WorkerPool* pool() const { return thread_pool ? &*thread_pool : nullptr; }
};

// The Python object. The record is built in place by the constructor and
// destroyed by the release function.
struct ZanvoVecEnvObject {
  PyObject_HEAD
  alignas(ZanvoVecEnvRecord) unsigned char storage[sizeof(ZanvoVecEnvRecord)];
};

inline ZanvoVecEnvRecord& env_record(PyObject* self) {
  return *std::launder(reinterpret_cast<ZanvoVecEnvRecord*>(reinterpret_cast<ZanvoVecEnvObject*>(self)->storage));
}

// Function shapes of the method table: METH_FASTCALL | METH_KEYWORDS methods
// and METH_NOARGS methods.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgsMethod = PyObject* (*)(PyObject* self, PyObject* unused);

// -- constructor and release (zanvo_vec_env_new.cpp) --
PyObject* zanvo_vec_env_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void zanvo_vec_env_dealloc(PyObject* self);

// -- steps and resets (zanvo_vec_env_step.cpp) --
PyObject* zanvo_step_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_reset_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_reset_masked_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The four arguments that the masked and the mixed reset share (obs, reset_mask,
// state_indices, seeds), converted in signature order from the parsed slots.
struct ResetArgs {
  bind::ArrayArg obs, reset_mask, state_indices;
  std::vector<std::optional<uint64_t>> seeds;

  bool convert(PyObject* const* slots);
  // In order: the observation shape; the lane counts of reset_mask,
  // state_indices, seeds and, when `more_name` is given, of one more sequence
  // with `more_count` entries; the contiguity of reset_mask and state_indices;
  // a mask that selects at least one lane.
  bool check(const vec::EnvConfig& config, const char* more_name = nullptr, size_t more_count = 0) const;
  std::span<const uint8_t> mask() const { return reset_mask.span<const uint8_t>(); }
  std::span<const int32_t> indices() const { return state_indices.span<const int32_t>(); }
};

// The state-index rule of a selected lane: with k catalog entries 0 <= index < k,
// without a catalog exactly -1.
bool state_index_ok(int32_t index, size_t catalog_size);
// The refusal of a selected lane whose state index breaks that rule.
PyObject* raise_bad_state_index(size_t lane);

// -- output methods (zanvo_vec_env_outputs.cpp) --
PyObject* zanvo_info_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_extra_info_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_ram_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_rgb_frames_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// -- snapshots and the mixed reset (zanvo_vec_env_snapshots.cpp) --
PyObject* zanvo_capture_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_decode_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_reset_mixed_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// -- seed and the profiler (zanvo_vec_env_profiler.cpp) --
PyObject* zanvo_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_enable_profiler(PyObject* self, PyObject* unused);
PyObject* zanvo_reset_profiler(PyObject* self, PyObject* unused);
PyObject* zanvo_disable_profiler(PyObject* self, PyObject* unused);
PyObject* zanvo_profiler_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// -- debug readers (zanvo_vec_env_debug.cpp) --
PyObject* zanvo_debug_ram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_debug_oam(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* zanvo_debug_bg_pixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// -- shape queries and read-only attributes (zanvo_vec_env_attributes.cpp) --
PyObject* zanvo_obs_shape(PyObject* self, PyObject* unused);
PyObject* zanvo_active_state_indices(PyObject* self, PyObject* unused);
PyObject* zanvo_last_noop_reset_counts(PyObject* self, PyObject* unused);
PyObject* zanvo_rgb_frame_shape(PyObject* self, PyObject* unused);
PyObject* zanvo_extra_info_shape(PyObject* self, PyObject* unused);
PyObject* zanvo_ram_shape(PyObject* self, PyObject* unused);

PyObject* zanvo_get_num_envs(PyObject* self, void* closure);
PyObject* zanvo_get_num_threads(PyObject* self, void* closure);
PyObject* zanvo_get_frame_skip(PyObject* self, void* closure);
PyObject* zanvo_get_grayscale(PyObject* self, void* closure);
PyObject* zanvo_get_frame_stack(PyObject* self, void* closure);
PyObject* zanvo_get_frame_maxpool(PyObject* self, void* closure);
PyObject* zanvo_get_noop_reset_max(PyObject* self, void* closure);
PyObject* zanvo_get_sticky_action_prob(PyObject* self, void* closure);
PyObject* zanvo_get_crop_top(PyObject* self, void* closure);
PyObject* zanvo_get_crop_bottom(PyObject* self, void* closure);
PyObject* zanvo_get_resize_width(PyObject* self, void* closure);
PyObject* zanvo_get_resize_height(PyObject* self, void* closure);
PyObject* zanvo_get_state_catalog(PyObject* self, void* closure);

}  // namespace pyapi
