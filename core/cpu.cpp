// The executor's out-of-line entry, for callers outside the frame loop.
#include "cpu_exec.h"

namespace nes {

uint16_t NesCore::execute(uint8_t opcode) { return Executor(*this, cpu).execute(opcode); }

}  // namespace nes
