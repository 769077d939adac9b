// The KorvaLiveSnapshot class: an immutable handle on one lane snapshot, bound
// to the environment instance that captured or decoded it.
#include "type_objects.h"

#include <new>

#include "portable_snapshot.h"

namespace pyapi {

namespace {

using SnapshotInstance = bind::InstanceOf<KorvaLiveSnapshotRecord>;

KorvaLiveSnapshotRecord& record_of(PyObject* self) { return bind::payload_of<KorvaLiveSnapshotRecord>(self); }

// Release: the token share, then the snapshot's buffers (members are destroyed
// in reverse order, so the token goes first), then the object memory.
void korva_live_snapshot_dealloc(PyObject* self) {
  record_of(self).~KorvaLiveSnapshotRecord();
  bind::free_instance(self);
}

PyObject* get_nbytes(PyObject* self, void*) {
  return bind::boundary([&] { return bind::py_int(record_of(self).snapshot.nbytes()); });
}

PyObject* to_bytes(PyObject* self, PyObject*) {
  return bind::boundary([&]() -> PyObject* {
    auto written = vec::write_portable_snapshot(record_of(self).snapshot);
    if (auto* refusal = std::get_if<std::string>(&written)) return bind::raise_null(PyExc_ValueError, *refusal);
    const auto& bytes = std::get<std::vector<uint8_t>>(written);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* reduce(PyObject*, PyObject*) {
  return bind::raise_null(PyExc_TypeError, "live snapshot handles are session-local and cannot be pickled");
}

PyGetSetDef GETSETS[] = {
    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef METHODS[] = {
    {"to_bytes", to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(korva_live_snapshot_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSETS},
    {0, nullptr},
};

// Qualified with the module's name inside its package, so __module__ is
// "env_korvalandnes_vantra_emu._env_korvalandnes_vantra_emu".
PyType_Spec SPEC = {
    "env_korvalandnes_vantra_emu._env_korvalandnes_vantra_emu.KorvaLiveSnapshot",
    static_cast<int>(sizeof(SnapshotInstance)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    SLOTS,
};

PyObject* type_cell = nullptr;  // the class, kept for the process

}  // namespace

PyTypeObject* korva_live_snapshot_type_object() {
  if (type_cell == nullptr) {
    type_cell = PyType_FromSpec(&SPEC);
    if (type_cell == nullptr) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type_cell);
}

PyObject* korva_live_snapshot_create(vec::LaneSnapshot snapshot, InstanceTokenRef token) {
  PyTypeObject* type = korva_live_snapshot_type_object();
  if (type == nullptr) {
    PyErr_Print();
    bind::fatal("the KorvaLiveSnapshot class cannot be created");
  }
  PyObject* self = bind::alloc_instance(type);
  if (self == nullptr) return nullptr;  // snapshot and token released on return
  new (&record_of(self)) KorvaLiveSnapshotRecord{std::move(snapshot), std::move(token)};
  return self;
}

const KorvaLiveSnapshotRecord* korva_live_snapshot_record(PyObject* obj) {
  PyTypeObject* type = korva_live_snapshot_type_object();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // The real type, so that only a handle's own memory is read as a record.
  if (!PyObject_TypeCheck(obj, type)) return nullptr;
  return &record_of(obj);
}

std::optional<std::vector<bind::Ref>> to_snapshot_sequence(PyObject* o, const char* arg) {
  PyTypeObject* type = korva_live_snapshot_type_object();
  if (type == nullptr) {
    bind::note_argument(arg);
    return std::nullopt;
  }
  return bind::to_optional_instance_sequence(o, arg, type);
}

}  // namespace pyapi
