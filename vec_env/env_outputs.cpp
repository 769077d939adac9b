// Game values and extra-info rows copied out into the caller's arrays.
#include <algorithm>

#include "extra_info.h"
#include "internal_defect.h"
#include "korva_vec_env.h"
#include "worker_pool.h"

namespace vec {

namespace {

// Writes element i of each array with no bounds check of its own; copy_info checks all the lengths
// before the first call.
inline void copy_lane_info(const InfoRequest& r, const game::GameInfo& g, size_t i) {
  r.x_pos[i] = g.x_pos;
  r.coins[i] = g.coins;
  r.level_hi[i] = g.level_hi;
  r.level_lo[i] = g.level_lo;
  r.lives[i] = g.lives;
  r.score[i] = g.score;
  r.scrolling[i] = g.scrolling;
  r.time[i] = g.time;
  r.xscroll_hi[i] = g.xscroll_hi;
  r.xscroll_lo[i] = g.xscroll_lo;
}

}  // namespace

void KorvaVecEnv::copy_info(const InfoRequest& r) const {
  // Longer arrays are accepted, and their elements from n on are left as they were.
  const size_t n = lanes.size();
  defect_unless(r.x_pos.size() >= n && r.coins.size() >= n && r.level_hi.size() >= n && r.level_lo.size() >= n &&
                    r.lives.size() >= n && r.score.size() >= n && r.scrolling.size() >= n && r.time.size() >= n &&
                    r.xscroll_hi.size() >= n && r.xscroll_lo.size() >= n,
                "info: output arrays shorter than the lane count");
  size_t i = 0;
  // Takes lanes in blocks of four and leaves at most three for the loop after it: with 10 lanes
  // the blocks start at 0 and 4, and lanes 8 and 9 follow singly.
  for (; i + 4 <= n; i += 4) {
    copy_lane_info(r, lanes[i].game_info, i);
    copy_lane_info(r, lanes[i + 1].game_info, i + 1);
    copy_lane_info(r, lanes[i + 2].game_info, i + 2);
    copy_lane_info(r, lanes[i + 3].game_info, i + 3);
  }
  for (; i < n; ++i) copy_lane_info(r, lanes[i].game_info, i);
}

void KorvaVecEnv::fill_extra_info(std::span<int64_t> out) const {
  const size_t width = extra_info_width;
  // Returning here also keeps the division below from dividing by zero.
  if (width == 0) return;
  // Rounds up so that a partial last row is still filled: with width 3 and 8 values, (8 + 2) / 3
  // gives 3 rows, and the last one receives 8 - 6 = 2 values. The lane count caps the result.
  const size_t rows = std::min((out.size() + width - 1) / width, lanes.size());
  // Each lane writes only its own stretch of the output, so the ranges can run on different
  // threads.
  for_lane_ranges(rows, config.parallel_for_lanes(config.num_envs), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t first = i * width;
      game::read_extra_info(lanes[i].core.ram, extra_info_ids.data(), extra_info_ids.size(), out.data() + first,
                            std::min(width, out.size() - first));
    }
  });
}

}  // namespace vec
