// Loading a start state of the state catalog into a lane.
#include "game_machine.h"

namespace game {

std::optional<nes::MissingStateField> GameMachine::load_catalog_state(std::span<const uint8_t> entry) {
  auto located = nes::locate_chunked_state(entry);
  if (auto* missing = std::get_if<nes::MissingStateField>(&located)) return std::move(*missing);
  nes::apply_chunked_state(core, std::get<nes::ChunkedState>(located));
  done = false;
  run_frame(0);  // the settling frame, through the lane's hook sites
  refresh_game_info();
  return std::nullopt;
}

}  // namespace game
