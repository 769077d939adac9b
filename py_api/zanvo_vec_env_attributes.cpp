// The shape queries and the read-only attributes. Each takes the shared
// borrow, reads, builds a new Python object and gives the borrow back; the
// interpreter lock stays held.
#include <array>
#include <vector>

#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

// Runs `read(record)` under the shared borrow; null with the refusal set.
template <class Read>
PyObject* with_shared(PyObject* self, Read read) {
  // The getters and shape queries in this file go through here. The guard lives until the lambda
  // returns, so the borrow covers the whole of read, including the building of the Python object.
  // If the borrow is refused, read is never called.
  return bind::boundary([&]() -> PyObject* {
    ZanvoVecEnvRecord& record = env_record(self);
    bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
    if (!borrow) return nullptr;
    // The const reference keeps a reader from changing the record while it holds only a shared
    // borrow.
    return read(static_cast<const ZanvoVecEnvRecord&>(record));
  });
}

// The braced lengths live until the caller's full expression ends, and the tuple is built before
// that, so the span never outlives them.
PyObject* shape(std::initializer_list<size_t> lengths) {
  return bind::shape_tuple(std::span<const size_t>(lengths.begin(), lengths.size()));
}

// A list of ints from a copy of a per-lane vector (signed values).
template <class T>
PyObject* int_list(std::vector<T> values) {
  // The new list starts with empty slots. If an item fails part way, the Ref drops the list along
  // with the items already stored, and empty slots are allowed at that point.
  bind::Ref list = bind::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = bind::py_int_signed(static_cast<int64_t>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// The pointer to member picks the field, so one function serves the uint64_t settings. Fields of
// another type, such as the signed noop_reset_max, need a getter of their own.
PyObject* uint_value(PyObject* self, uint64_t vec::EnvConfig::*field) {
  return with_shared(self, [&](const ZanvoVecEnvRecord& r) { return bind::py_int(r.env.config.*field); });
}
PyObject* bool_value(PyObject* self, bool vec::EnvConfig::*field) {
  return with_shared(self, [&](const ZanvoVecEnvRecord& r) { return PyBool_FromLong(r.env.config.*field); });
}

}  // namespace

// -- shape queries and per-lane lists --

PyObject* zanvo_obs_shape(PyObject* self, PyObject*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) {
    // The array needs a name because the span only points into it.
    const auto s = bind::obs_shape(r.env.config);
    return bind::shape_tuple(std::span<const size_t>(s));
  });
}

// The list is a snapshot: later changes to the environment do not show in it, and editing it does
// not reach the environment.
PyObject* zanvo_active_state_indices(PyObject* self, PyObject*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) { return int_list(r.env.active_state_indices); });
}

PyObject* zanvo_last_noop_reset_counts(PyObject* self, PyObject*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) { return int_list(r.env.last_noop_reset_counts); });
}

// The order is environments, height, width, then 3 channels. Cropping, resizing and grayscale play
// no part here, unlike in a shape worked out from the whole configuration.
PyObject* zanvo_rgb_frame_shape(PyObject* self, PyObject*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) {
    return shape({static_cast<size_t>(r.env.config.num_envs), vec::VISIBLE_H, vec::VISIBLE_W, 3});
  });
}

PyObject* zanvo_extra_info_shape(PyObject* self, PyObject*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) {
    // The width is read from the environment, not from its configuration. With 8 environments and
    // a width of 5 the result is (8, 5).
    return shape({static_cast<size_t>(r.env.config.num_envs), static_cast<size_t>(r.env.extra_info_width)});
  });
}

PyObject* zanvo_ram_shape(PyObject* self, PyObject*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) {
    return shape({static_cast<size_t>(r.env.config.num_envs), nes::RAM_SIZE});
  });
}

// -- read-only attributes --

PyObject* zanvo_get_num_envs(PyObject* self, void*) { return uint_value(self, &vec::EnvConfig::num_envs); }

// This count comes from the record itself, not from the configuration that most of the other
// getters read.
PyObject* zanvo_get_num_threads(PyObject* self, void*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) { return bind::py_int(r.num_threads); });
}

PyObject* zanvo_get_frame_skip(PyObject* self, void*) { return uint_value(self, &vec::EnvConfig::frame_skip); }
PyObject* zanvo_get_grayscale(PyObject* self, void*) { return bool_value(self, &vec::EnvConfig::grayscale); }
PyObject* zanvo_get_frame_stack(PyObject* self, void*) { return uint_value(self, &vec::EnvConfig::frame_stack); }
PyObject* zanvo_get_frame_maxpool(PyObject* self, void*) {
  return bool_value(self, &vec::EnvConfig::frame_maxpool);
}

// The field is signed, so it takes the signed conversion instead of uint_value.
PyObject* zanvo_get_noop_reset_max(PyObject* self, void*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) { return bind::py_int_signed(r.env.config.noop_reset_max); });
}

PyObject* zanvo_get_sticky_action_prob(PyObject* self, void*) {
  return with_shared(self,
                     [](const ZanvoVecEnvRecord& r) { return PyFloat_FromDouble(r.env.config.sticky_action_prob); });
}

PyObject* zanvo_get_crop_top(PyObject* self, void*) { return uint_value(self, &vec::EnvConfig::crop_top); }
PyObject* zanvo_get_crop_bottom(PyObject* self, void*) { return uint_value(self, &vec::EnvConfig::crop_bottom); }
PyObject* zanvo_get_resize_width(PyObject* self, void*) { return uint_value(self, &vec::EnvConfig::resize_width); }
PyObject* zanvo_get_resize_height(PyObject* self, void*) {
  return uint_value(self, &vec::EnvConfig::resize_height);
}

PyObject* zanvo_get_state_catalog(PyObject* self, void*) {
  return with_shared(self, [](const ZanvoVecEnvRecord& r) -> PyObject* {
    // The local vector keeps the strings alive while the loop reads their buffers.
    const std::vector<std::string> names = r.env.state_catalog_names();
    bind::Ref list = bind::Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      // Passing the length keeps a zero byte inside a name from cutting it short. Bytes that are
      // not valid UTF-8 give null with an exception set, and the partly filled list is then
      // released.
      PyObject* item = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    // Hands the list's reference to the caller; without release the Ref would drop it on return.
    return list.release();
  });
}

}  // namespace pyapi
