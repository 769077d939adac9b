// The portable snapshot: a lane snapshot as packed little-endian bytes (the
// envelope "KVLVEC2", the machine record "NROMGM2" and the core record), and
// its decoding over a lane of the decoding environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korva_vec_env.h"

namespace vec {

inline constexpr uint8_t SNAPSHOT_MAGIC[8] = {'K', 'V', 'L', 'V', 'E', 'C', '2', 0};
inline constexpr uint8_t MACHINE_MAGIC[8] = {'N', 'R', 'O', 'M', 'G', 'M', '2', 0};
constexpr size_t MACHINE_RECORD_SIZE = 4458;
constexpr size_t SNAPSHOT_ENVELOPE_OVERHEAD = 4487;  // bytes besides the observation

// The bytes of a snapshot, or the refusal text when its observation is too long
// for the format's 32-bit length.
std::variant<std::vector<uint8_t>, std::string> write_portable_snapshot(const LaneSnapshot& snapshot);

// Payload `lane` of a decode call, over a template copy of that lane of `env`;
// the snapshot, or the first failing check's text.
std::variant<LaneSnapshot, std::string> decode_portable_snapshot(const KorvaVecEnv& env, size_t lane,
                                                                 std::span<const uint8_t> payload);

}  // namespace vec
