// The shipped module's ROM digest: the supported ROM's SHA-256.
#include "cartridge.h"

namespace pyapi {

const char* expected_rom_digest() {
  static const std::string digest(nes::SUPPORTED_ROM_SHA256);
  return digest.c_str();
}

}  // namespace pyapi
