// The module's two classes and what the module's files share about them: the
// type-object functions, the environment instance token, the live snapshot
// handle's record and its factory, and the ROM digest this build expects.
#pragma once

#include "binding.h"

#include <memory>

#include "korva_vec_env.h"

namespace pyapi {

// The module's own name inside its package (the __module__ of KorvaLiveSnapshot).
inline constexpr const char* MODULE_QUALNAME = "env_korvalandnes_vantra_emu._env_korvalandnes_vantra_emu";

// The token that names one environment instance: an empty payload whose
// address is its identity. Every successful construction makes a fresh one;
// every handle made by that environment holds a share of it.
struct InstanceToken {};
using InstanceTokenRef = std::shared_ptr<const InstanceToken>;

// The classes, created on first use from their PyType_Spec records and kept
// for the process (borrowed references). Null with the exception set when the
// class cannot be created.
PyTypeObject* zanvo_vec_env_type_object();        // written beside the environment's methods
PyTypeObject* korva_live_snapshot_type_object();  // korva_live_snapshot.cpp

// The record inside a KorvaLiveSnapshot object (immutable once made).
struct KorvaLiveSnapshotRecord {
  vec::LaneSnapshot snapshot;
  InstanceTokenRef instance_token;
};

// A new KorvaLiveSnapshot holding `snapshot` and one share of `token`; null
// with the interpreter's error set when the object cannot be allocated (the
// snapshot and the share are released then). A class that cannot be created
// at this point stops the process.
PyObject* korva_live_snapshot_create(vec::LaneSnapshot snapshot, InstanceTokenRef token);

// The record of `obj` when it is an instance of KorvaLiveSnapshot (or a
// subclass), else null (no exception set).
const KorvaLiveSnapshotRecord* korva_live_snapshot_record(PyObject* obj);

// `snapshots` argument: a sequence of None or KorvaLiveSnapshot, each entry an
// empty Ref or a strong reference (the binding's sequence rules and note).
std::optional<std::vector<bind::Ref>> to_snapshot_sequence(PyObject* o, const char* arg);

// The SHA-256 (64 lowercase hex digits) of the one ROM this build accepts,
// fixed at build time: the supported ROM for the shipped module, the test
// game for the test build (a generated translation unit per build).
const char* expected_rom_digest();

}  // namespace pyapi
