#!/usr/bin/env python3
"""Environment benchmark driven from Python, the counterpart of bench/env_bench.

Builds one environment (empty state catalog, so every episode starts from
power-on), fills its observation array with reset_into, then times S calls of
step_into; after every step the lanes that ended are reset with
reset_masked_into (terminated | truncated mask, state index -1, no seeds)
inside the timed loop, as a user's wrapper does.  The flags, the defaults,
the action stream and the output hash are env_bench's, so the same flags give
the same episodes, reward_sum and output_hash through the module.

By default it runs the test build (build/python_test) on the test game
(build/tests/carts/testgame.nes); --module-dir and --rom change both.

Threads (--threads T): T >= 1 builds the environment with num_threads=T, 0
with num_threads=None (the process-wide pool).

Prints one "name: value" per line: steps (lane steps, S x N), seconds (the
timed loop without the output hash), steps_per_second, frames,
frames_per_second, frames_per_second_per_thread (by the environment's
num_threads), episodes (lane resets after an episode end), reward_sum, with
--output-hash output_hash (16 hex digits), and with --profile a line
"profile_report:" followed by the profiler's JSON report (top 64).

The output hash is computed in Python and is slow (about a second per million
observation bytes hashed): keep --envs and --steps small with it.
"""

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
MASK64 = (1 << 64) - 1
HASH_START = 0xCBF29CE484222325
HASH_MULTIPLIER = 0x9E3779B97F4A7C15

GAME_VALUES = (
    ("x_pos", np.uint16), ("coins", np.uint8), ("level_hi", np.int16),
    ("level_lo", np.int16), ("lives", np.int16), ("score", np.uint32),
    ("scrolling", np.int16), ("time", np.uint16), ("xscroll_hi", np.uint8),
    ("xscroll_lo", np.uint8),
)


def splitmix64_bytes(seed, steps, lanes):
    """Action bytes of every step: per step, one splitmix64 draw for each
    group of eight lanes, its little-endian bytes going to lanes 8k..8k+7."""
    out = np.zeros((steps, lanes), np.uint8)
    state = seed & MASK64
    for step in range(steps):
        for i in range(0, lanes, 8):
            state = (state + 0x9E3779B97F4A7C15) & MASK64
            z = state
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
            z ^= z >> 31
            count = min(8, lanes - i)
            out[step, i:i + count] = np.frombuffer(z.to_bytes(8, "little")[:count], np.uint8)
    return out


def chain_hash(h, array):
    """h = (rotl(h, 5) ^ w) * HASH_MULTIPLIER over the array's little-endian
    64-bit words, the last one zero-padded."""
    data = array.tobytes()
    whole = len(data) // 8 * 8
    words = list(memoryview(data[:whole]).cast("Q"))
    if whole < len(data):
        words.append(int.from_bytes(data[whole:], "little"))
    for w in words:
        h = (((((h << 5) | (h >> 59)) & MASK64) ^ w) * HASH_MULTIPLIER) & MASK64
    return h


def resize_arg(text):
    try:
        w, h = text.lower().split("x")
        return int(w), int(h)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--resize takes WxH, got {text!r}")


def parse_args(argv):
    p = argparse.ArgumentParser(description="Environment benchmark driven from Python")
    p.add_argument("--rom", default=str(REPO / "build" / "tests" / "carts" / "testgame.nes"))
    p.add_argument("--module-dir", default=str(REPO / "build" / "python_test"),
                   help="directory holding the package env_korvalandnes_vantra_emu")
    p.add_argument("--envs", type=int, default=64)
    p.add_argument("--threads", type=int, default=1,
                   help="worker count; 0 lets the environment use the process-wide pool")
    p.add_argument("--steps", type=int, default=1000)
    p.add_argument("--frame-skip", type=int, default=4)
    p.add_argument("--frame-stack", type=int, default=4)
    p.add_argument("--rgb", action="store_true", help="colour observations")
    p.add_argument("--crop-top", type=int, default=0)
    p.add_argument("--crop-bottom", type=int, default=0)
    p.add_argument("--crop-left", type=int, default=0)
    p.add_argument("--crop-right", type=int, default=0)
    p.add_argument("--crop-mode", default="remove")
    p.add_argument("--crop-fill", type=int, default=0)
    p.add_argument("--resize", type=resize_arg, default=(84, 84), metavar="WxH")
    p.add_argument("--resize-algorithm", default="area")
    p.add_argument("--maxpool", action="store_true")
    p.add_argument("--sticky", type=float, default=0.0)
    p.add_argument("--noop-max", type=int, default=0)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--random-actions", type=int, default=None, metavar="SEED",
                   help="random action bytes from this seed (default: action 0)")
    p.add_argument("--rgb-capture", action="store_true",
                   help="turn colour capture on before the timed loop")
    p.add_argument("--profile", action="store_true",
                   help="profile the steps and print the profiler's report")
    p.add_argument("--output-hash", action="store_true",
                   help="hash every step's outputs (outside the timing)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if args.threads < 0:
        raise SystemExit("--threads must be >= 0")
    sys.path.insert(0, args.module_dir)
    import env_korvalandnes_vantra_emu as emu

    width, height = args.resize
    env = emu._ZanvoVecEnv(
        args.rom, args.envs,
        frame_skip=args.frame_skip, grayscale=not args.rgb, frame_stack=args.frame_stack,
        crop_top=args.crop_top, crop_bottom=args.crop_bottom,
        resize_width=width, resize_height=height, seed=args.seed,
        frame_maxpool=args.maxpool, noop_reset_max=args.noop_max,
        sticky_action_prob=args.sticky, crop_left=args.crop_left,
        crop_right=args.crop_right, crop_mode=args.crop_mode, crop_fill=args.crop_fill,
        resize_algorithm=args.resize_algorithm,
        num_threads=args.threads if args.threads >= 1 else None)
    n = env.num_envs

    obs = np.zeros(env.obs_shape(), np.uint8)
    actions = np.zeros(n, np.uint8)
    rewards = np.zeros(n, np.float32)
    terminated = np.zeros(n, np.bool_)
    truncated = np.zeros(n, np.bool_)
    values = {name: np.zeros(n, dtype) for name, dtype in GAME_VALUES}
    state_indices = np.full(n, 0 if env.state_catalog else -1, np.int32)
    no_seeds = [None] * n
    if args.random_actions is not None:
        all_actions = splitmix64_bytes(args.random_actions, args.steps, n)
    else:
        all_actions = np.zeros((args.steps, n), np.uint8)

    env.reset_into(obs)
    if args.rgb_capture:
        env.rgb_frames_into(np.zeros(env.rgb_frame_shape(), np.uint8))
    if args.profile:
        env.enable_profiler()
    digest = HASH_START if args.output_hash else None
    hashed = (obs, rewards, terminated, truncated, *values.values())

    episodes = 0
    reward_sum = 0.0
    hash_seconds = 0.0
    start = time.perf_counter()
    for step in range(args.steps):
        actions[:] = all_actions[step]
        env.step_into(actions, obs, rewards, terminated, truncated, **values)
        reward_sum += float(rewards.sum(dtype=np.float64))
        ended = terminated | truncated
        if digest is not None:
            t = time.perf_counter()
            for array in hashed:
                digest = chain_hash(digest, array)
            hash_seconds += time.perf_counter() - t
        count = int(ended.sum())
        if count:
            episodes += count
            env.reset_masked_into(obs, ended, state_indices, no_seeds)
    seconds = time.perf_counter() - start - hash_seconds

    steps = args.steps * n
    report = env.profiler_snapshot(64) if args.profile else None
    if report is not None:
        # The profiled frame step counts every frame that ran.
        frames = json.loads(report)["totals"]["frame_steps"]
    else:
        # Python sees no per-frame figure: a lane step that did not end ran
        # frame_skip frames; one that ended ran an unknown number and counts
        # none, so the figure is low by at most frame_skip x episodes and never
        # counts a frame that did not run.
        frames = (steps - episodes) * args.frame_skip
    threads = env.num_threads

    print(f"steps: {steps}")
    print(f"seconds: {seconds:.6f}")
    print(f"steps_per_second: {steps / seconds:.1f}")
    print(f"frames: {frames}")
    print(f"frames_per_second: {frames / seconds:.1f}")
    print(f"frames_per_second_per_thread: {frames / seconds / threads:.1f}")
    print(f"episodes: {episodes}")
    print(f"reward_sum: {reward_sum:.6f}")
    if digest is not None:
        print(f"output_hash: {digest:016x}")
    if report is not None:
        print("profile_report:")
        print(report)


if __name__ == "__main__":
    main()
