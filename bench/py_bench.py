#!/usr/bin/env python3
"""Environment benchmark driven from Python.

Builds one environment, resets it, then times STEPS calls of step_into; the
lanes that ended in a step are reset with reset_masked_into inside the timed
loop.  Prints one "name: value" per line: steps, seconds, steps_per_second,
frames, frames_per_second, frames_per_second_per_thread, episodes,
reward_sum (and output_hash, profile with their flags).

By default it runs the test build (build/python_test) on the test game
(build/tests/carts/testgame.nes); --module-dir and --rom change both.

    bench/py_bench.py [--envs 8] [--threads 0] [--steps 1000] [--frame-skip 4]
                      [--frame-stack 4] [--rgb] [--crop-top N] [--crop-bottom N]
                      [--crop-left N] [--crop-right N] [--crop-mode remove|mask]
                      [--crop-fill V] [--resize WxH] [--resize-algorithm area|nearest|bilinear]
                      [--maxpool] [--sticky P] [--noop-max N] [--seed S]
                      [--random-actions SEED] [--rgb-capture] [--profile] [--output-hash]
"""

import argparse
import hashlib
import json
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]

GAME_VALUES = (
    ("x_pos", np.uint16), ("coins", np.uint8), ("level_hi", np.int16),
    ("level_lo", np.int16), ("lives", np.int16), ("score", np.uint32),
    ("scrolling", np.int16), ("time", np.uint16), ("xscroll_hi", np.uint8),
    ("xscroll_lo", np.uint8),
)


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
    p.add_argument("--envs", type=int, default=8)
    p.add_argument("--threads", type=int, default=0,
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
        rng = np.random.default_rng(args.random_actions)
        all_actions = rng.integers(0, 256, size=(args.steps, n), dtype=np.uint8)
    else:
        all_actions = np.zeros((args.steps, n), np.uint8)

    env.reset_into(obs)
    if args.rgb_capture:
        env.rgb_frames_into(np.zeros(env.rgb_frame_shape(), np.uint8))
    if args.profile:
        env.enable_profiler()
    digest = hashlib.sha256() if args.output_hash else None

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
            for array in (obs, rewards, terminated, truncated, *values.values()):
                digest.update(array.tobytes())
            hash_seconds += time.perf_counter() - t
        count = int(ended.sum())
        if count:
            episodes += count
            env.reset_masked_into(obs, ended, state_indices, no_seeds)
    seconds = time.perf_counter() - start - hash_seconds

    steps = args.steps * n
    report = env.profiler_snapshot() if args.profile else None
    if report is not None:
        # The profiled frame step counts every frame that ran.
        frames = json.loads(report)["totals"]["frame_steps"]
    else:
        # Python sees no per-frame figure: every lane step counts frame_skip
        # frames, so a lane whose episode ended inside a step (or that was
        # already done when it started) is counted in full.  The figure is
        # high by at most (frame_skip - 1) x episodes.
        frames = steps * args.frame_skip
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
        print(f"output_hash: {digest.hexdigest()}")
    if report is not None:
        print("profile:")
        print(report)


if __name__ == "__main__":
    main()
