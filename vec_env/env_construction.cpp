// Construction of the environment: the lanes, their scratch, seeds and
// bookkeeping, the catalog probe and the initial reset of every lane.
#include <utility>

#include "cartridge.h"
#include "extra_info.h"
#include "fast_path_sites.h"
#include "internal_defect.h"
#include "korva_vec_env.h"
#include "lane_rng.h"

namespace vec {

namespace {

// A lane's machine around its own copies of the cartridge's images, with its
// fast-path flags from its PRG copy, powered on; no frame has run.
game::GameMachine build_lane(const nes::Cartridge& cartridge) {
  game::GameMachine machine(nes::NesCore(cartridge.prg, cartridge.chr, cartridge.vertical_mirroring));
  game::validate_fast_path_sites(machine.fast_path_enabled, machine.core.prg.data(), machine.core.prg.size(),
                                 machine.core.prg_mask);
  machine.power_on();
  return machine;
}

}  // namespace

// Sums the descriptor counts in one pass, so an id listed twice counts twice and an empty list
// gives 0. Two ids with counts 1 and 4 would give 5.
uint64_t extra_info_width_of(std::span<const uint8_t> ids) {
  uint64_t width = 0;
  for (uint8_t id : ids) {
    // The range test comes first, so the table is not read past its end; the second test requires
    // the table to be indexed by its own ids.
    if (id >= game::EXTRA_INFO_KINDS || game::EXTRA_INFO_DESCRIPTORS[id].id != id) {
      internal_defect("extra info ids must be validated before KorvaVecEnv construction");
    }
    width += game::EXTRA_INFO_DESCRIPTORS[id].count;
  }
  return width;
}

std::variant<KorvaVecEnv, nes::MissingStateField> KorvaVecEnv::create(const nes::Cartridge& cartridge,
                                                                       const EnvConfig& config,
                                                                       std::vector<CatalogEntry> catalog,
                                                                       uint64_t seed,
                                                                       std::vector<uint8_t> extra_info_ids) {
  const size_t n = config.num_envs;
  // Computed ahead of the size check, which takes the width as input; both run before anything is
  // allocated for the lanes.
  const uint64_t extra_info_width = extra_info_width_of(extra_info_ids);
  if (auto too_large = config.size_error(extra_info_width)) {
    internal_defect("sizes must be validated before KorvaVecEnv construction: " + *too_large);
  }
  KorvaVecEnv env;
  env.area_plan = AreaResizePlan::build(config.source_width(), config.source_height(), config.resize_width,
                                        config.resize_height);
  env.scratch_size = config.scratch_size();

  env.lanes.reserve(n);
  for (size_t i = 0; i < n; ++i) env.lanes.push_back(build_lane(cartridge));
  env.scratch_buffers.assign(n, std::vector<uint8_t>(env.scratch_size, 0));
  env.extra_info_width = extra_info_width;

  env.active_state_indices.assign(n, -1);
  env.last_noop_reset_counts.assign(n, 0);
  env.last_actions.assign(n, 0);
  env.pending_reset.assign(n, 0);
  env.rng_states.resize(n);
  // Consecutive lanes get consecutive seeds: with seed 7, lanes 0, 1 and 2 start from 7, 8 and 9.
  // A sum of 0 takes its state from the clock instead.
  for (size_t i = 0; i < n; ++i) env.rng_states[i] = construction_seed_state(seed, i);

  env.state_catalog = std::move(catalog);
  env.extra_info_ids = std::move(extra_info_ids);
  env.config = config;
  env.step_actions.assign(n, 0);
  env.all_lanes_mask.assign(n, 1);
  // Entry 0 is the default start; -1 goes with an empty catalog, where start_lane powers the
  // machine on and does not look at the index.
  env.all_lanes_state_indices.assign(n, env.state_catalog.empty() ? -1 : 0);

  // Every entry must load, not only the one the lanes start from.
  if (!env.state_catalog.empty()) {
    // One extra machine takes the test loads in turn, so the real lanes are untouched until every
    // entry has loaded.
    game::GameMachine probe = build_lane(cartridge);
    for (const CatalogEntry& entry : env.state_catalog) {
      if (auto missing = probe.load_catalog_state(entry.data)) return std::move(*missing);
    }
  }

  // No seed is passed, so each no-op draw works on the construction state and changes it in place.
  // A failure drops the whole env: the caller gets either a fully started environment or the
  // missing field.
  for (size_t i = 0; i < n; ++i) {
    LaneStart start;
    if (auto missing = start_lane(env.lanes[i], env.rng_states[i], std::nullopt, env.state_catalog,
                                  env.all_lanes_state_indices[i], config.noop_reset_max, start)) {
      return std::move(*missing);
    }
    env.active_state_indices[i] = start.active_state_index;
    env.last_actions[i] = 0;
    env.last_noop_reset_counts[i] = start.noop_count;
  }
  return env;
}

std::vector<std::string> KorvaVecEnv::state_catalog_names() const {
  std::vector<std::string> names;
  names.reserve(state_catalog.size());
  for (const CatalogEntry& entry : state_catalog) names.push_back(entry.name);
  return names;
}

}  // namespace vec
