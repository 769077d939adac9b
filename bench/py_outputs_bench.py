#!/usr/bin/env python3
"""Output, snapshot and profiler costs measured from Python.

Builds one environment of --envs lanes (default 64) and prints one
"name: value" per line:
- rgb_frames_us_per_lane, rgb_frames_bytes_per_second: rgb_frames_into after
  the first call (capture on), per lane and as output bytes written per
  second; copy_bytes_per_second: a plain NumPy copy of the same number of
  bytes, the memory speed to compare with;
- rgb_first_call_us_per_lane: the first call (buffer growth and one drawing
  per lane);
- capture_us_per_lane, decode_us_per_lane, to_bytes_us_per_lane:
  capture_snapshots of every lane, decode_snapshots of their bytes, to_bytes;
- step_us_profiler_off, step_us_profiler_on, profiler_step_cost_ratio: one
  step_into of every lane with profiling off and on.

By default it runs the test build (build/python_test) on the test game
(build/tests/carts/testgame.nes); --module-dir and --rom change both.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
GAME_VALUES = (
    ("x_pos", np.uint16), ("coins", np.uint8), ("level_hi", np.int16), ("level_lo", np.int16),
    ("lives", np.int16), ("score", np.uint32), ("scrolling", np.int16), ("time", np.uint16),
    ("xscroll_hi", np.uint8), ("xscroll_lo", np.uint8),
)


def best_of(call, repeats):
    """The shortest of `repeats` timed calls, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", default=str(REPO / "build" / "python_test"))
    parser.add_argument("--rom", default=str(REPO / "build" / "tests" / "carts" / "testgame.nes"))
    parser.add_argument("--envs", type=int, default=64)
    parser.add_argument("--threads", type=int, default=1, help="num_threads of the environment (0: None)")
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--steps", type=int, default=30, help="steps per timing of the profiler ratio")
    args = parser.parse_args()

    sys.path.insert(0, args.module_dir)
    import env_korvalandnes_vantra_emu as emu

    n = args.envs
    env = emu._ZanvoVecEnv(args.rom, n, num_threads=args.threads or None)
    arrays = dict(actions=np.zeros(n, np.uint8), obs=np.zeros(env.obs_shape(), np.uint8),
                  rewards=np.zeros(n, np.float32), terminated=np.zeros(n, np.bool_),
                  truncated=np.zeros(n, np.bool_), **{name: np.zeros(n, dtype) for name, dtype in GAME_VALUES})
    env.reset_into(arrays["obs"])
    arrays["actions"][:] = 0x01  # Right: the test game scrolls, no lane ends
    env.step_into(**arrays)

    frames = np.zeros(env.rgb_frame_shape(), np.uint8)
    first = best_of(lambda: env.rgb_frames_into(frames), 1)
    later = best_of(lambda: env.rgb_frames_into(frames), args.repeats)
    source = np.ones_like(frames)
    copy = best_of(lambda: np.copyto(frames, source), args.repeats)
    print(f"lanes: {n}")
    print(f"rgb_first_call_us_per_lane: {first / n * 1e6:.2f}")
    print(f"rgb_frames_us_per_lane: {later / n * 1e6:.2f}")
    print(f"rgb_frames_bytes_per_second: {frames.nbytes / later:.4g}")
    print(f"copy_bytes_per_second: {frames.nbytes / copy:.4g}")

    mask = np.ones(n, np.bool_)
    handles = env.capture_snapshots(arrays["obs"], mask)
    capture = best_of(lambda: env.capture_snapshots(arrays["obs"], mask), args.repeats)
    to_bytes = best_of(lambda: [h.to_bytes() for h in handles], args.repeats)
    payloads = [h.to_bytes() for h in handles]
    decode = best_of(lambda: env.decode_snapshots(payloads), args.repeats)
    print(f"capture_us_per_lane: {capture / n * 1e6:.2f}")
    print(f"to_bytes_us_per_lane: {to_bytes / n * 1e6:.2f}")
    print(f"decode_us_per_lane: {decode / n * 1e6:.2f}")

    # The RGB capture stays on for the object's life; the ratio is measured on
    # a second environment without it.
    env = emu._ZanvoVecEnv(args.rom, n, num_threads=args.threads or None)
    env.reset_into(arrays["obs"])

    states = np.full(n, -1, np.int32)

    def steps():
        for _ in range(args.steps):
            env.step_into(**arrays)
            ended = arrays["terminated"] | arrays["truncated"]
            if ended.any():  # as a user's wrapper does, in both timings alike
                env.reset_masked_into(arrays["obs"], ended, states, [None] * n)

    rounds = max(3, args.repeats // 4)
    off, on = float("inf"), float("inf")
    for _ in range(rounds):  # alternating, so drifts hit both alike
        env.disable_profiler()
        off = min(off, best_of(steps, 1))
        env.enable_profiler()
        on = min(on, best_of(steps, 1))
    print(f"step_us_profiler_off: {off / args.steps * 1e6:.1f}")
    print(f"step_us_profiler_on: {on / args.steps * 1e6:.1f}")
    print(f"profiler_step_cost_ratio: {on / off:.3f}")


if __name__ == "__main__":
    main()
