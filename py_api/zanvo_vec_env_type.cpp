// The _ZanvoVecEnv class: its PyType_Spec with the constructor's text
// signature, the attribute and method tables in the class's table order, and
// the type-object function that creates the class once per process.
#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

// A method row. `doc` is the text signature followed by "\n--\n\n", so the
// interpreter gives __text_signature__ and a None __doc__.
PyMethodDef fast_method(const char* name, FastMethod fn, const char* doc) {
  // The function takes four arguments and so does not have the PyCFunction type. Going through a
  // plain void function pointer marks the cast as deliberate and avoids a compiler warning. The
  // interpreter chooses the real call form from the two flags, so they must stay in step with
  // FastMethod.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
PyMethodDef no_args_method(const char* name, NoArgsMethod fn, const char* doc) {
  // No cast is needed, since these functions already have the PyCFunction form. METH_NOARGS makes
  // the interpreter itself refuse any argument, so the functions have none to parse.
  return PyMethodDef{name, fn, METH_NOARGS, doc};
}
// The null setter makes the attribute read-only: assigning to it from Python raises
// AttributeError.
PyGetSetDef attribute(const char* name, getter fn) { return PyGetSetDef{name, fn, nullptr, nullptr, nullptr}; }

// Attributes, in table order (state_catalog's row sits after obs_shape in the
// class's combined table; attributes and methods are registered apart).
PyGetSetDef GETSETS[] = {
    attribute("num_envs", zanvo_get_num_envs),
    attribute("num_threads", zanvo_get_num_threads),
    attribute("frame_skip", zanvo_get_frame_skip),
    attribute("grayscale", zanvo_get_grayscale),
    attribute("frame_stack", zanvo_get_frame_stack),
    attribute("frame_maxpool", zanvo_get_frame_maxpool),
    attribute("noop_reset_max", zanvo_get_noop_reset_max),
    attribute("sticky_action_prob", zanvo_get_sticky_action_prob),
    attribute("crop_top", zanvo_get_crop_top),
    attribute("crop_bottom", zanvo_get_crop_bottom),
    attribute("resize_width", zanvo_get_resize_width),
    attribute("resize_height", zanvo_get_resize_height),
    attribute("state_catalog", zanvo_get_state_catalog),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Methods, in table order.
PyMethodDef METHODS[] = {
    no_args_method("obs_shape", zanvo_obs_shape, "obs_shape($self)\n--\n\n"),
    no_args_method("active_state_indices", zanvo_active_state_indices, "active_state_indices($self)\n--\n\n"),
    no_args_method("last_noop_reset_counts", zanvo_last_noop_reset_counts, "last_noop_reset_counts($self)\n--\n\n"),
    no_args_method("rgb_frame_shape", zanvo_rgb_frame_shape, "rgb_frame_shape($self)\n--\n\n"),
    no_args_method("extra_info_shape", zanvo_extra_info_shape, "extra_info_shape($self)\n--\n\n"),
    fast_method("extra_info_into", zanvo_extra_info_into, "extra_info_into($self, output)\n--\n\n"),
    no_args_method("ram_shape", zanvo_ram_shape, "ram_shape($self)\n--\n\n"),
    fast_method("ram_into", zanvo_ram_into, "ram_into($self, output)\n--\n\n"),
    fast_method("rgb_frames_into", zanvo_rgb_frames_into, "rgb_frames_into($self, frames)\n--\n\n"),
    fast_method("seed", zanvo_seed, "seed($self, seed)\n--\n\n"),
    no_args_method("enable_profiler", zanvo_enable_profiler, "enable_profiler($self)\n--\n\n"),
    no_args_method("reset_profiler", zanvo_reset_profiler, "reset_profiler($self)\n--\n\n"),
    no_args_method("disable_profiler", zanvo_disable_profiler, "disable_profiler($self)\n--\n\n"),
    fast_method("profiler_snapshot", zanvo_profiler_snapshot, "profiler_snapshot($self, top_n=64)\n--\n\n"),
    fast_method("_debug_ram", zanvo_debug_ram, "_debug_ram($self, env_idx)\n--\n\n"),
    fast_method("_debug_oam", zanvo_debug_oam, "_debug_oam($self, env_idx)\n--\n\n"),
    fast_method("_debug_bg_pixel", zanvo_debug_bg_pixel, "_debug_bg_pixel($self, env_idx, x, y)\n--\n\n"),
    fast_method("reset_into", zanvo_reset_into, "reset_into($self, obs)\n--\n\n"),
    fast_method("reset_masked_into", zanvo_reset_masked_into,
                "reset_masked_into($self, obs, reset_mask, state_indices, seeds)\n--\n\n"),
    fast_method("capture_snapshots", zanvo_capture_snapshots, "capture_snapshots($self, obs, capture_mask)\n--\n\n"),
    fast_method("decode_snapshots", zanvo_decode_snapshots, "decode_snapshots($self, payloads)\n--\n\n"),
    fast_method("reset_mixed_into", zanvo_reset_mixed_into,
                "reset_mixed_into($self, obs, reset_mask, state_indices, seeds, snapshots)\n--\n\n"),
    fast_method("info_into", zanvo_info_into,
                "info_into($self, x_pos, coins, level_hi, level_lo, lives, score, scrolling, time, xscroll_hi, "
                "xscroll_lo)\n--\n\n"),
    fast_method("step_into", zanvo_step_into,
                "step_into($self, actions, obs, rewards, terminated, truncated, x_pos, coins, level_hi, level_lo, "
                "lives, score, scrolling, time, xscroll_hi, xscroll_lo)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter takes this as the signature only if it starts with the class's bare name and an
// opening bracket, so renaming the class means changing both. The defaults shown are just text for
// introspection: editing one here does not alter what the constructor does.
constexpr const char DOC[] =
    "_ZanvoVecEnv(rom_path, num_envs, frame_skip=4, grayscale=True, frame_stack=4, crop_top=0, crop_bottom=0, "
    "resize_width=84, resize_height=84, state_catalog_data=None, state_catalog_names=None, seed=0, "
    "frame_maxpool=False, noop_reset_max=0, sticky_action_prob=0.0, crop_left=0, crop_right=0, "
    "crop_mode=\"remove\", crop_fill=0, resize_algorithm=\"area\", num_threads=None, extra_info_ids=None)\n--\n\n";

// With tp_new given and no tp_init, construction and its arguments are handled entirely by
// zanvo_vec_env_new. The type keeps pointing at METHODS and GETSETS, so both must live as long as
// the class does, which their static storage ensures. The zero row ends the list.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(DOC)},
    {Py_tp_new, reinterpret_cast<void*>(zanvo_vec_env_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(zanvo_vec_env_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSETS},
    {0, nullptr},
};

// The part before the last dot becomes __module__ and the rest __name__, so the class reports
// itself as living in builtins. The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot
// subclass it, and Py_TPFLAGS_HAVE_GC, so the cycle collector does not track its instances.
PyType_Spec SPEC = {
    "builtins._ZanvoVecEnv",
    static_cast<int>(sizeof(ZanvoVecEnvObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

// Owns the single reference that PyType_FromSpec returns, and it is not given back.
PyObject* type_cell = nullptr;  // the class, kept for the process

}  // namespace

// Creates the class on the first call and returns the same pointer afterwards. The caller must
// hold the interpreter lock, both for the creation and because nothing else guards the cell. The
// result is borrowed, so code that hands it to something that steals a reference must add one
// first.
PyTypeObject* zanvo_vec_env_type_object() {
  if (type_cell == nullptr) {
    type_cell = PyType_FromSpec(&SPEC);
    // The interpreter's error is already set here. The cell stays null, so a later call tries
    // again instead of returning a half-made class.
    if (type_cell == nullptr) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type_cell);
}

}  // namespace pyapi
