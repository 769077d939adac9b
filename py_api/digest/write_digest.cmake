# Writes a translation unit that defines pyapi::expected_rom_digest() as the
# SHA-256 of one file. Run with: cmake -DINPUT=<file> -DOUTPUT=<cpp> -P this.
file(SHA256 "${INPUT}" digest)
file(WRITE "${OUTPUT}" "// Generated at build time: the SHA-256 of ${INPUT}.
namespace pyapi {
const char* expected_rom_digest() { return \"${digest}\"; }
}  // namespace pyapi
")
