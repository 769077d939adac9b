// One agent step of every lane: sticky choice, the lanes' frames with their
// colour captures and max-pool halves, the frame-stack shift, the newest slot
// by the slot rule, the outputs and the pending-reset marking. The plain and
// the profiled lane step are one body; the meter decides what is counted.
#include <cstring>

#include "game_info.h"
#include "internal_defect.h"
#include "korva_vec_env.h"
#include "observation_frames.h"
#include "slot_paths.h"
#include "worker_pool.h"

namespace vec {

namespace {

// The plain lane step: frames through the frame step, stages run as they are.
struct PlainMeter {
  float step_frame(game::GameMachine& machine, uint8_t action) { return machine.step_frame(action); }
  template <class F>
  void render(F&& f) { f(); }
  template <class F>
  void resize(F&& f) { f(); }
  template <class F>
  void shift(F&& f) { f(); }
};

// The profiled lane step: frames through the profiled frame step; every
// counted render, resize or max-pool finish and the stack shift add one call
// and their nanoseconds to the lane's record.
struct ProfiledMeter {
  nes::LaneProfiler& profile;

  float step_frame(game::GameMachine& machine, uint8_t action) {
    return machine.step_frame_profiled(action, profile);
  }
  template <class F>
  void render(F&& f) {
    const timespec start = nes::monotonic_now();
    f();
    profile.rendering_ns += nes::elapsed_ns(start, nes::monotonic_now());
    ++profile.render_calls;
  }
  template <class F>
  void resize(F&& f) {
    const timespec start = nes::monotonic_now();
    f();
    profile.resize_ns += nes::elapsed_ns(start, nes::monotonic_now());
    ++profile.resize_calls;
  }
  template <class F>
  void shift(F&& f) {
    const timespec start = nes::monotonic_now();
    f();
    profile.stack_shift_ns += nes::elapsed_ns(start, nes::monotonic_now());
    ++profile.stack_shifts;
  }
};

// The status-bar split state in which the last capture is drawn again without
// the scanline-32 split rule.
bool split_rerender_state(uint8_t xscroll_hi, uint8_t xscroll_lo) { return xscroll_hi == 1 && xscroll_lo == 0x2B; }

void draw_capture(const nes::Ppu& ppu, uint8_t* buffer, bool apply_split_rule) {
  ppu.render_rgb(buffer, RGB_FRAME_BYTES, 8, 8, VISIBLE_W, VISIBLE_H, apply_split_rule);
}

template <class Meter>
void step_lane_with(Meter& meter, const EnvConfig& config, const AreaResizePlan& plan, game::GameMachine& machine,
                    std::vector<uint8_t>& scratch_buffer, uint64_t scratch_size, bool rgb_capture, uint8_t action,
                    uint8_t* obs, size_t obs_len, const StepRequest& out, size_t i) {
  const size_t slot_len = config.slot_bytes();
  const size_t stack = config.frame_stack;
  const size_t source_len = config.planes() * config.source_width() * config.source_height();
  const size_t half_len = 3 * config.source_width() * config.source_height();
  defect_unless(obs_len >= stack * slot_len, "step: observation slice shorter than the lane's frames");
  defect_unless(scratch_buffer.size() >= scratch_size + (rgb_capture ? CAPTURE_BYTES : 0),
                "step: scratch buffer shorter than its layout");
  if (config.frame_maxpool) defect_unless(scratch_size >= 2 * half_len, "step: scratch shorter than two halves");
  uint8_t* scratch = scratch_buffer.data();
  uint8_t* capture0 = scratch + scratch_size;
  uint8_t* capture1 = capture0 + RGB_FRAME_BYTES;
  const nes::Ppu& ppu = machine.core.ppu;

  const bool split_before = split_rerender_state(machine.core.ram[game::RAM_XSCROLL_HI],
                                                 machine.core.ram[game::RAM_XSCROLL_LO]);
  float reward = 0.0f;
  uint64_t frames_run = 0;
  for (uint64_t j = 0; j < config.frame_skip; ++j) {
    reward += meter.step_frame(machine, action);
    ++frames_run;
    if (rgb_capture) {
      uint8_t* buffer = (j & 1) ? capture1 : capture0;
      meter.render([&] { draw_capture(ppu, buffer, true); });
    }
    if (config.frame_maxpool) {
      uint8_t* half = scratch + (j & 1) * half_len;
      meter.render([&] { render_rgb_scratch(config, ppu, half, half_len); });
    }
    if (machine.done) break;
  }

  meter.shift([&] {
    if (stack >= 2) std::memmove(obs, obs + slot_len, (stack - 1) * slot_len);
  });
  uint8_t* newest = obs + (stack - 1) * slot_len;
  // A gray source frame (the fused path's working frame, or a frame to be
  // resized) lives on this thread's stack rather than in the lane's scratch:
  // nothing in it outlives the step, and one buffer reused lane after lane
  // stays in the cache, where 64 lanes' scratch buffers would each be
  // written back and fetched again.
  alignas(64) uint8_t gray_frame[GRAY_FRAME_BYTES];
  if (config.frame_maxpool) {
    meter.resize([&] {
      maxpool_and_finish(config, plan, scratch, half_len, scratch + half_len, half_len, frames_run, obs, obs_len);
    });
  } else if (config.fused_gray84()) {
    meter.render([&] { render_gray84_fast(config.crop_fill, machine, gray_frame, sizeof gray_frame, newest, slot_len); });
  } else if (scratch_size == 0) {
    meter.render([&] { render_observation_frame(config, ppu, newest, slot_len); });
  } else if (config.grayscale && source_len <= sizeof gray_frame) {
    meter.render([&] { render_observation_frame(config, ppu, gray_frame, source_len); });
    meter.resize([&] {
      resize_frame(config.resize_algorithm, config.grayscale, plan, gray_frame, source_len, newest, slot_len);
    });
  } else {
    meter.render([&] { render_observation_frame(config, ppu, scratch, source_len); });
    meter.resize([&] {
      resize_frame(config.resize_algorithm, config.grayscale, plan, scratch, source_len, newest, slot_len);
    });
  }

  if (rgb_capture) {
    const bool split_after = split_rerender_state(machine.core.ram[game::RAM_XSCROLL_HI],
                                                  machine.core.ram[game::RAM_XSCROLL_LO]);
    if (split_before && split_after && frames_run >= 1) {
      draw_capture(ppu, ((frames_run - 1) & 1) ? capture1 : capture0, false);
    }
    if (frames_run >= 2 && frames_run % 2 == 0) std::memcpy(capture0, capture1, RGB_FRAME_BYTES);
  }

  const game::GameInfo& info = machine.game_info;
  out.rewards[i] = reward;
  out.terminated[i] = machine.done ? 1 : 0;
  out.truncated[i] = 0;
  out.x_pos[i] = info.x_pos;
  out.coins[i] = info.coins;
  out.level_hi[i] = info.level_hi;
  out.level_lo[i] = info.level_lo;
  out.lives[i] = info.lives;
  out.score[i] = info.score;
  out.scrolling[i] = info.scrolling;
  out.time[i] = info.time;
  out.xscroll_hi[i] = info.xscroll_hi;
  out.xscroll_lo[i] = info.xscroll_lo;
}

// The lanes [begin, end) in lane order, plain or profiled.
void step_lane_range(KorvaVecEnv& env, const StepRequest& request, size_t begin, size_t end, bool profiled) {
  const size_t lane_len = env.config.lane_obs_len();
  for (size_t i = begin; i < end; ++i) {
    uint8_t* obs = request.obs.data() + i * lane_len;
    if (profiled) {
      ProfiledMeter meter{env.lane_profilers[i]};
      step_lane_with(meter, env.config, env.area_plan, env.lanes[i], env.scratch_buffers[i], env.scratch_size,
                     env.rgb_capture_enabled, env.step_actions[i], obs, lane_len, request, i);
    } else {
      PlainMeter meter;
      step_lane_with(meter, env.config, env.area_plan, env.lanes[i], env.scratch_buffers[i], env.scratch_size,
                     env.rgb_capture_enabled, env.step_actions[i], obs, lane_len, request, i);
    }
  }
}

}  // namespace

void KorvaVecEnv::step_lanes(const StepRequest& request) {
  const size_t n = config.num_envs;
  defect_unless(lanes.size() == n && scratch_buffers.size() == n && step_actions.size() == n &&
                    pending_reset.size() == n,
                "step: lane vectors of the wrong length");
  defect_unless(request.actions.size() >= n && request.obs.size() >= config.obs_array_len() &&
                    request.rewards.size() >= n && request.terminated.size() >= n &&
                    request.truncated.size() >= n && request.x_pos.size() >= n && request.coins.size() >= n &&
                    request.level_hi.size() >= n && request.level_lo.size() >= n && request.lives.size() >= n &&
                    request.score.size() >= n && request.scrolling.size() >= n && request.time.size() >= n &&
                    request.xscroll_hi.size() >= n && request.xscroll_lo.size() >= n,
                "step: output slices shorter than the lane count");

  const bool profiled = profiler.has_value();
  if (profiled) {
    if (lane_profilers.size() != n) lane_profilers.assign(n, nes::LaneProfiler{});
    profiler->env_steps += n;
    profiler->batch_steps += 1;
  }

  apply_sticky_actions(request.actions, step_actions);

  for_lane_ranges(n, config.parallel_for_lanes(n),
                  [&](size_t begin, size_t end) { step_lane_range(*this, request, begin, end, profiled); });

  bool any_ended = false;
  for (size_t i = 0; i < n; ++i) any_ended = any_ended || request.terminated[i] || request.truncated[i];
  if (any_ended) {
    for (size_t i = 0; i < n; ++i) pending_reset[i] = (request.terminated[i] || request.truncated[i]) ? 1 : 0;
    any_pending_reset = true;
  }
}

}  // namespace vec
