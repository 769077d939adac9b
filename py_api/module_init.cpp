// The extension module's entry and its single exec step: the two classes, the
// extra_info_descriptors function and the four picture-size constants, each
// appended to __all__ in order.
#include "type_objects.h"

#include "extra_info.h"

namespace pyapi {

namespace {

// A member value that cannot be made (memory exhausted) ends the process.
PyObject* made_or_fatal(PyObject* o) {
  // The pending Python error is printed first because fatal gets only a fixed text. A good object
  // passes straight through, which lets the calls be nested inside the SetItem calls below.
  if (o == nullptr) {
    PyErr_Print();
    bind::fatal("extra_info_descriptors: cannot build the descriptor list");
  }
  return o;
}

// Builds a new list on each call, so a caller may change the result without affecting later calls.
// Each row is a tuple of id, name, count, dtype name and enum type.
PyObject* extra_info_descriptors(PyObject*, PyObject*) {
  return bind::boundary([]() -> PyObject* {
    PyObject* list = made_or_fatal(PyList_New(static_cast<Py_ssize_t>(game::EXTRA_INFO_KINDS)));
    for (size_t i = 0; i < game::EXTRA_INFO_KINDS; ++i) {
      const game::ExtraInfoDescriptor& d = game::EXTRA_INFO_DESCRIPTORS[i];
      PyObject* enum_type = nullptr;
      if (d.enum_type != nullptr) {
        enum_type = made_or_fatal(PyUnicode_FromString(d.enum_type));
      } else {
        // The tuple takes over one reference to whatever goes into slot 4, so None needs its own
        // count here, just as a new string brings one.
        Py_INCREF(Py_None);
        enum_type = Py_None;
      }
      PyObject* row = made_or_fatal(PyTuple_New(5));
      PyTuple_SetItem(row, 0, made_or_fatal(PyLong_FromUnsignedLong(d.id)));
      PyTuple_SetItem(row, 1, made_or_fatal(PyUnicode_FromString(d.name)));
      PyTuple_SetItem(row, 2, made_or_fatal(PyLong_FromUnsignedLongLong(d.count)));
      PyTuple_SetItem(row, 3, made_or_fatal(PyUnicode_FromString(game::extra_info_dtype_name(d.dtype))));
      PyTuple_SetItem(row, 4, enum_type);
      // Both SetItem calls steal their argument, so the list now owns the row and the row its five
      // members; nothing is left to release here.
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), row);
    }
    return list;
  });
}

// The function object keeps a pointer to this record instead of copying it, so the record needs
// static storage. The text up to the "--" line is the signature that Python shows for the
// function.
PyMethodDef EXTRA_INFO_DESCRIPTORS_DEF = {"extra_info_descriptors", extra_info_descriptors, METH_NOARGS,
                                          "extra_info_descriptors()\n--\n\n"};

// Appends `name` to the module's __all__ (made when absent) and sets the
// attribute. Steals `value`.
bool add_member(PyObject* module, const char* name, PyObject* value) {
  // Taking ownership first means each early return below releases the value. A null value is
  // caught on the next line, so callers can pass the result of a creating call unchecked, with its
  // exception still set.
  bind::Ref owned = bind::Ref::steal(value);
  if (!owned) return false;
  bind::Ref all = bind::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ leads to a new list; another lookup error is passed on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = bind::Ref::steal(PyList_New(0));
    if (!all) return false;
    // The module and this function now share the same list, so the append below is visible through
    // the module.
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) return bind::raise(PyExc_TypeError, "__all__ must be a list");
  bind::Ref text = bind::Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Print();
    bind::fatal("cannot append to the module's __all__");
  }
  // Setting the attribute takes a reference of its own, and the one held by owned is dropped on
  // return.
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

// The type functions lend their reference while add_member steals one, so a count is added in
// between. Null passes through with the exception set, and add_member then reports the failure.
PyObject* new_type_ref(PyTypeObject* type) {
  if (type == nullptr) return nullptr;
  PyObject* o = reinterpret_cast<PyObject*>(type);
  Py_INCREF(o);
  return o;
}

// Returns 0, or -1 with an exception set at the first step that fails. The order of the calls is
// the order of names in __all__.
int module_exec(PyObject* module) {
  return bind::boundary([&]() -> int {
    if (!PyModule_Check(module)) {
      bind::raise(PyExc_TypeError, "module_exec expects a module object");
      return -1;
    }
    if (!add_member(module, "KorvaLiveSnapshot", new_type_ref(korva_live_snapshot_type_object()))) return -1;
    if (!add_member(module, "_ZanvoVecEnv", new_type_ref(zanvo_vec_env_type_object()))) return -1;
    {
      // This name becomes the function's __module__.
      bind::Ref module_name = bind::Ref::steal(PyModule_GetNameObject(module));
      if (!module_name) return -1;
      bind::Ref fn = bind::Ref::steal(PyCFunction_NewEx(&EXTRA_INFO_DESCRIPTORS_DEF, nullptr, module_name.get()));
      if (!fn) return -1;
      bind::Ref name = bind::Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
      if (!name) return -1;
      if (!PyUnicode_Check(name.get())) {
        bind::raise(PyExc_TypeError, "function __name__ must be a str");
        return -1;
      }
      // The text is a buffer owned by the name object, so that reference must stay alive until
      // add_member has returned.
      const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
      if (text == nullptr) return -1;
      if (!add_member(module, text, fn.release())) return -1;
    }
    if (!add_member(module, "NES_WIDTH", PyLong_FromLong(256))) return -1;
    if (!add_member(module, "NES_HEIGHT", PyLong_FromLong(240))) return -1;
    if (!add_member(module, "VISIBLE_FRAME_WIDTH", PyLong_FromLong(240))) return -1;
    if (!add_member(module, "VISIBLE_FRAME_HEIGHT", PyLong_FromLong(224))) return -1;
    return 0;
  });
}

// With an exec slot the import machinery creates the module itself and then calls module_exec to
// fill it.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_env_korvalandnes_vantra_emu",
    "",
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace pyapi

// The part after PyInit_ must match the module's name, or the import cannot find the entry point.
// It returns the definition rather than a finished module, which starts the two-step
// initialisation.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__env_korvalandnes_vantra_emu() {
  return PyModuleDef_Init(&pyapi::MODULE_DEF);
}
