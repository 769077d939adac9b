// Loading a start state of the state catalog into a lane.
#include "fast_path_sites.h"
#include "frame_loop.h"
#include "game_machine.h"

namespace game {

std::optional<nes::MissingStateField> GameMachine::load_catalog_state(std::span<const uint8_t> entry) {
  auto located = nes::locate_chunked_state(entry);
  if (auto* missing = std::get_if<nes::MissingStateField>(&located)) return std::move(*missing);
  nes::apply_chunked_state(core, std::get<nes::ChunkedState>(located));
  done = false;
  // The settling frame, through the lane's hook sites like every other frame.
  FastPathHooks hooks{*this};
  nes::NoProbe probe;
  nes::run_frame_loop(core, 0, hooks, probe);
  refresh_game_info();
  return std::nullopt;
}

}  // namespace game
