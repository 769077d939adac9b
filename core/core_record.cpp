// The portable core record: writing a console's running state as packed
// little-endian bytes, and reading such bytes back over a template console of
// the same cartridge.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "nes_core.h"
#include "portable_state_reader.h"

namespace nes {

namespace {

// Turns a console into a flat byte record and rebuilds a console from one. The record carries no
// field names or lengths, so write_portable_state and read_fields must list the same fields in the
// same order and widths; a change to one needs the same change in the other. Reading checks the
// magic, fills a copy of the template, checks the timeline ranges and then renews the state
// derived from the fields. An empty string means success throughout, and any other text is the
// refusal handed to the caller.
struct RecordWriter {
  std::vector<uint8_t> out;

  void u8(uint8_t v) { out.push_back(v); }
  void boolean(bool v) { out.push_back(v ? 1 : 0); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }

  // Shifts the value out low byte first, so the result does not depend on the host's byte order:
  // le(0x1234, 2) appends 0x34, then 0x12.
  void le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

// Stores a successful read into `dst`, or keeps its refusal text in `error`.
template <class T, class U>
bool take(PortableRead<T> r, U& dst, std::string& error) {
  // On a refusal `dst` keeps its old value.
  if (!r.ok()) {
    error = std::move(r.error);
    return false;
  }
  dst = static_cast<U>(r.value);
  return true;
}

// The length comes from the destination array, so resizing such an array also changes the record
// layout.
template <size_t N>
bool take_bytes(PortableStateReader& rd, const char* name, std::array<uint8_t, N>& dst, std::string& error) {
  PortableRead<std::span<const uint8_t>> r = rd.read_bytes(N, name);
  if (!r.ok()) {
    error = std::move(r.error);
    return false;
  }
  std::copy(r.value.begin(), r.value.end(), dst.begin());
  return true;
}

// An empty `sprite0_hit_dot` adds no event; only the three fixed dots then count.
bool is_event_dot(uint64_t dot, const std::optional<uint64_t>& sprite0_hit_dot) {
  return dot == VBLANK_START_DOT || dot == VBLANK_END_DOT || dot == FRAME_DOTS ||
         (sprite0_hit_dot && dot == *sprite0_hit_dot);
}

// Reads every field after the magic into `c`; returns the first refusal text.
std::string read_fields(PortableStateReader& rd, NesCore& c) {
  std::string e;
  Ppu& p = c.ppu;
  // The || chain reads strictly left to right and stops at the first refusal, so the order of the
  // operands is the byte layout itself.
  if (!take(rd.read_u8("cpu.a"), c.cpu.a, e) || !take(rd.read_u8("cpu.x"), c.cpu.x, e) ||
      !take(rd.read_u8("cpu.y"), c.cpu.y, e) || !take(rd.read_u8("cpu.sp"), c.cpu.sp, e) ||
      !take(rd.read_u16("cpu.pc"), c.cpu.pc, e) || !take(rd.read_u8("cpu.p"), c.cpu.p, e) ||
      !take_bytes(rd, "ram", c.ram, e) ||
      !take(rd.read_u8("controller_state"), c.controller_state, e) ||
      !take(rd.read_u8("controller_shift"), c.controller_shift, e) ||
      !take(rd.read_bool("controller_strobe"), c.controller_strobe, e) ||
      !take(rd.read_u16("extra_cycles"), c.extra_cycles, e) ||
      !take(rd.read_u8("ppu.ctrl"), p.ctrl, e) || !take(rd.read_u8("ppu.mask"), p.mask, e) ||
      !take(rd.read_u8("ppu.status"), p.status, e) || !take(rd.read_u8("ppu.oam_addr"), p.oam_addr, e) ||
      !take_bytes(rd, "ppu.oam", p.oam, e) || !take_bytes(rd, "ppu.vram", p.vram, e) ||
      !take_bytes(rd, "ppu.palette", p.palette, e) ||
      !take(rd.read_u8("ppu.data_buffer"), p.data_buffer, e) ||
      !take(rd.read_u16("ppu.addr"), p.addr, e) || !take(rd.read_u16("ppu.temp_addr"), p.temp_addr, e) ||
      !take(rd.read_u16("ppu.scroll_addr"), p.scroll_addr, e) ||
      !take(rd.read_u16("ppu.render_addr"), p.render_addr, e) ||
      !take(rd.read_bool("ppu.first_write"), p.first_write, e) ||
      !take(rd.read_u8("ppu.fine_x"), p.fine_x, e) ||
      !take(rd.read_u16("ppu.scroll_x_px"), p.scroll_x_px, e) ||
      !take(rd.read_u16("ppu.scroll_y_px"), p.scroll_y_px, e) ||
      !take(rd.read_u8("ppu.scroll_x_low"), p.scroll_x_low, e)) {
    return e;
  }

  // The optional override takes three bytes whether set or not: a tag, then a 16-bit value. Later
  // fields therefore keep fixed offsets.
  uint8_t tag = 0;
  uint16_t value = 0;
  if (!take(rd.read_u8("ppu.scroll_override_x_px.tag"), tag, e)) return e;
  if (tag > 1) return "portable state ppu.scroll_override_x_px has invalid tag " + std::to_string(tag);
  if (!take(rd.read_u16("ppu.scroll_override_x_px.value"), value, e)) return e;
  if (tag == 0) {
    // An absent override has just one encoding: tag 0 with value 5 is refused, tag 0 with value 0
    // is accepted.
    if (value != 0) return "portable state ppu.scroll_override_x_px has a non-zero absent value";
    // The copy may still hold the template's override, so absence has to be stored explicitly.
    p.scroll_override_x_px.reset();
  } else {
    p.scroll_override_x_px = value;
  }

  if (!take(rd.read_u32("ppu.frame_dot"), p.frame_dot, e) ||
      !take(rd.read_u32("ppu.next_event_dot"), p.next_event_dot, e) ||
      !take(rd.read_u64("ppu.frame"), p.frame, e) ||
      !take(rd.read_bool("ppu.nmi_pending"), p.nmi_pending, e) ||
      !take(rd.read_bool("ppu.horizontal_scroll_write_pending"), p.horizontal_scroll_write_pending, e) ||
      !take(rd.read_u16("ppu.current_status_bar_split_x"), p.current_status_bar_split_x, e) ||
      !take(rd.read_u16("ppu.last_status_bar_split_x"), p.last_status_bar_split_x, e)) {
    return e;
  }
  return rd.finish();
}

// The timeline and split ranges that emulation can reach; the event timing
// relies on them.
std::string check_ranges(const Ppu& p) {
  if (p.frame_dot > FRAME_DOTS - 1) {
    return "portable state ppu.frame_dot " + std::to_string(p.frame_dot) + " is outside the frame";
  }
  // Unlike frame_dot, the next event may equal FRAME_DOTS, since the end of the frame is itself an
  // event.
  if (p.next_event_dot > FRAME_DOTS) {
    return "portable state ppu.next_event_dot " + std::to_string(p.next_event_dot) + " is outside the frame";
  }
  // read_fields does not set sprite0_hit_dot, so this tests against the value the console had
  // before the record was read.
  if (!is_event_dot(p.next_event_dot, p.sprite0_hit_dot)) {
    return "portable state ppu.next_event_dot " + std::to_string(p.next_event_dot) + " is not an event dot";
  }
  // Equality passes: an event may be due at the current dot.
  if (p.next_event_dot < p.frame_dot) {
    return "portable state ppu.next_event_dot " + std::to_string(p.next_event_dot) +
           " lies before ppu.frame_dot " + std::to_string(p.frame_dot);
  }
  if (p.current_status_bar_split_x > 256 || p.last_status_bar_split_x > 256) {
    return "portable state has an invalid status-bar split pixel";
  }
  return {};
}

}  // namespace

std::vector<uint8_t> NesCore::write_portable_state() const {
  RecordWriter w;
  // Only sets capacity; the length still comes from the appends below.
  w.out.reserve(PORTABLE_STATE_SIZE);
  const Ppu& p = ppu;
  w.bytes(PORTABLE_STATE_MAGIC, 8);
  w.u8(cpu.a);
  w.u8(cpu.x);
  w.u8(cpu.y);
  w.u8(cpu.sp);
  w.u16(cpu.pc);
  w.u8(cpu.p);
  w.bytes(ram.data(), ram.size());
  w.u8(controller_state);
  w.u8(controller_shift);
  w.boolean(controller_strobe);
  w.u16(extra_cycles);
  w.u8(p.ctrl);
  w.u8(p.mask);
  w.u8(p.status);
  w.u8(p.oam_addr);
  w.bytes(p.oam.data(), p.oam.size());
  w.bytes(p.vram.data(), p.vram.size());
  w.bytes(p.palette.data(), p.palette.size());
  w.u8(p.data_buffer);
  w.u16(p.addr);
  w.u16(p.temp_addr);
  w.u16(p.scroll_addr);
  w.u16(p.render_addr);
  w.boolean(p.first_write);
  w.u8(p.fine_x);
  w.u16(p.scroll_x_px);
  w.u16(p.scroll_y_px);
  w.u8(p.scroll_x_low);
  // An override of 0 gives tag 1 and value 0, which stays distinct from an absent one (tag 0,
  // value 0).
  w.u8(p.scroll_override_x_px ? 1 : 0);
  w.u16(p.scroll_override_x_px.value_or(0));
  w.u32(static_cast<uint32_t>(p.frame_dot));
  w.u32(static_cast<uint32_t>(p.next_event_dot));
  w.u64(p.frame);
  w.boolean(p.nmi_pending);
  w.boolean(p.horizontal_scroll_write_pending);
  w.u16(p.current_status_bar_split_x);
  w.u16(p.last_status_bar_split_x);
  // A member of a local is not moved implicitly on return; without std::move the whole buffer
  // would be copied.
  return std::move(w.out);
}

// The template is left unchanged and supplies whatever the record does not hold.
std::variant<NesCore, std::string> NesCore::read_portable_state(const NesCore& template_core,
                                                                std::span<const uint8_t> bytes) {
  PortableStateReader rd(bytes);
  // Tested before the console is copied, so a wrong magic costs no copy.
  PortableRead<bool> magic = rd.expect_magic(PORTABLE_STATE_MAGIC, "core magic");
  if (!magic.ok()) return std::move(magic.error);

  // The copy clones the picture processor: fresh locks, no cached band.
  NesCore copy(template_core);
  // A refusal midway leaves only this local copy half filled, and it is then dropped.
  std::string error = read_fields(rd, copy);
  // Ranges are checked only after a full read, so an earlier refusal text is not overwritten.
  if (error.empty()) error = check_ranges(copy.ppu);
  if (!error.empty()) return error;

  // Has to follow read_fields, which has just replaced the palette the copy started with.
  copy.ppu.refresh_palette_caches();
  {
    // The copy is still local, so nobody else should hold its lock; failing to get it means a
    // broken invariant, hence the abort instead of a wait. The inner block releases the lock
    // before the console is returned.
    std::unique_lock lock(copy.ppu.background_cache_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      std::fputs("renderer cache lock must be available during restore\n", stderr);
      std::abort();
    }
    copy.ppu.background_cache.frame.clear();
    // clear() alone would keep the capacity; this asks for the memory back as well.
    copy.ppu.background_cache.frame.shrink_to_fit();
  }
  return copy;
}

}  // namespace nes
