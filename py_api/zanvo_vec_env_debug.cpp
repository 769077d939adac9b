// The debug readers: one lane's RAM, its sprite memory, and what the
// background rule fetches at one picture position. Shared borrow, interpreter
// lock held, calling thread; nothing changes.
#include <string>

#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

// The lane index, refused when it names no lane: "env_idx out of range: <i>".
bool check_lane_index(const vec::KorvaVecEnv& env, uint64_t env_idx) {
  if (env_idx < env.lanes.size()) return true;
  return bind::raise(PyExc_ValueError, "env_idx out of range: " + std::to_string(env_idx));
}

constexpr const char* LANE_PARAMS[] = {"env_idx"};
const bind::Signature RAM_SIGNATURE = bind::signature("_ZanvoVecEnv._debug_ram()", LANE_PARAMS);
const bind::Signature OAM_SIGNATURE = bind::signature("_ZanvoVecEnv._debug_oam()", LANE_PARAMS);

// A copy of `bytes` of the lane that `read(machine)` names, as a bytes object.
template <class Read>
PyObject* lane_bytes(PyObject* self, const bind::Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Read&& read) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(signature, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;
  const std::optional<uint64_t> env_idx = bind::to_u64(slots[0], "env_idx");
  if (!env_idx) return nullptr;
  if (!check_lane_index(record.env, *env_idx)) return nullptr;
  const auto& bytes = read(record.env.lanes[*env_idx]);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

constexpr const char* PIXEL_PARAMS[] = {"env_idx", "x", "y"};
const bind::Signature PIXEL_SIGNATURE = bind::signature("_ZanvoVecEnv._debug_bg_pixel()", PIXEL_PARAMS);

PyObject* debug_bg_pixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3] = {};
  if (!bind::parse_fastcall(PIXEL_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;
  // All three are converted before the lane index is checked.
  const std::optional<uint64_t> env_idx = bind::to_u64(slots[0], "env_idx");
  if (!env_idx) return nullptr;
  const std::optional<uint64_t> x = bind::to_u64(slots[1], "x");
  if (!x) return nullptr;
  const std::optional<uint64_t> y = bind::to_u64(slots[2], "y");
  if (!y) return nullptr;
  if (!check_lane_index(record.env, *env_idx)) return nullptr;

  const nes::Ppu& ppu = record.env.lanes[*env_idx].core.ppu;
  uint8_t colour = ppu.palette[0];
  bool opaque = false;
  if (ppu.mask & 0x08) {  // background enabled: the rule with the scanline-32 split, as the colour renderer uses it
    const nes::BackgroundPixel pixel = ppu.background_pixel(*x, *y, true);
    if (pixel.pattern != 0) {
      colour = ppu.palette[pixel.palette_index];
      opaque = true;
    }
  }
  return Py_BuildValue("(iO)", static_cast<int>(colour), opaque ? Py_True : Py_False);
}

}  // namespace

PyObject* zanvo_debug_ram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] {
    return lane_bytes(self, RAM_SIGNATURE, args, nargs, kwnames,
                      [](const game::GameMachine& m) -> const auto& { return m.core.ram; });
  });
}

PyObject* zanvo_debug_oam(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] {
    return lane_bytes(self, OAM_SIGNATURE, args, nargs, kwnames,
                      [](const game::GameMachine& m) -> const auto& { return m.core.ppu.oam; });
  });
}

PyObject* zanvo_debug_bg_pixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return debug_bg_pixel(self, args, nargs, kwnames); });
}

}  // namespace pyapi
