#!/usr/bin/env python3
"""A short run of the environment from Python.

Builds LANES lanes on a ROM, fills the observations with reset_into, then
calls step_into STEPS times with random action bytes; after every step the
lanes whose episode ended are reset with reset_masked_into.  Prints the
figures of the run, one "name: value" per line.

    scripts/demo.py --rom ROM [--module-dir DIR] [--lanes 8] [--steps 3000]
                    [--png lane0.png]

After the run it writes lane 0's last colour frame (through rgb_frames_into)
as a PNG file and prints its path.

--module-dir names the directory that holds the package
env_korvalandnes_vantra_emu (e.g. build/python_test for the test build, which
runs the bundled test game); without it the installed package is used.
"""

import argparse
import sys
import time

import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rom", required=True, help="path of the ROM file")
    parser.add_argument("--module-dir", help="directory holding the package")
    parser.add_argument("--lanes", type=int, default=8)
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--png", default="lane0.png", help="where lane 0's last frame goes")
    args = parser.parse_args()
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import env_korvalandnes_vantra_emu as emu

    env = emu._ZanvoVecEnv(args.rom, args.lanes, seed=args.seed)
    n = env.num_envs

    # The caller owns every array; the environment writes into them.
    obs = np.zeros(env.obs_shape(), np.uint8)
    actions = np.zeros(n, np.uint8)
    rewards = np.zeros(n, np.float32)
    terminated = np.zeros(n, np.bool_)
    truncated = np.zeros(n, np.bool_)
    game_values = dict(
        x_pos=np.zeros(n, np.uint16), coins=np.zeros(n, np.uint8),
        level_hi=np.zeros(n, np.int16), level_lo=np.zeros(n, np.int16),
        lives=np.zeros(n, np.int16), score=np.zeros(n, np.uint32),
        scrolling=np.zeros(n, np.int16), time=np.zeros(n, np.uint16),
        xscroll_hi=np.zeros(n, np.uint8), xscroll_lo=np.zeros(n, np.uint8))
    # Ended lanes restart from catalog entry 0, or from power-on without a catalog.
    start_index = 0 if env.state_catalog else -1
    state_indices = np.full(n, start_index, np.int32)
    no_seeds = [None] * n

    rng = np.random.default_rng(args.seed)
    all_actions = rng.integers(0, 256, size=(args.steps, n), dtype=np.uint8)
    episode_return = np.zeros(n, np.float64)
    returns = []

    env.reset_into(obs)
    start = time.perf_counter()
    for step in range(args.steps):
        actions[:] = all_actions[step]
        env.step_into(actions, obs, rewards, terminated, truncated, **game_values)
        episode_return += rewards
        ended = terminated | truncated
        if ended.any():
            returns.extend(episode_return[ended].tolist())
            episode_return[ended] = 0.0
            env.reset_masked_into(obs, ended, state_indices, no_seeds)
    seconds = time.perf_counter() - start

    lane_steps = args.steps * n
    # A lane step that did not end ran frame_skip frames; one that ended ran
    # an unknown number and counts none, so no frame that did not run counts.
    frames = (lane_steps - len(returns)) * env.frame_skip
    print(f"rom: {args.rom}")
    print(f"lanes: {n}")
    print(f"threads: {env.num_threads}")
    print(f"steps: {lane_steps}")
    print(f"seconds: {seconds:.3f}")
    print(f"steps_per_second: {lane_steps / seconds:.1f}")
    print(f"frames_per_second: {frames / seconds:.1f}")
    print(f"episodes: {len(returns)}")
    if returns:
        print(f"mean_episode_return: {np.mean(returns):.3f}")
    else:
        print("mean_episode_return: none (no episode ended)")

    # The first rgb_frames_into call switches colour capture on and draws every
    # lane's current picture: (lanes, 224, 240, 3), channels red, green, blue.
    from PIL import Image

    frames_rgb = np.zeros(env.rgb_frame_shape(), np.uint8)
    env.rgb_frames_into(frames_rgb)
    Image.fromarray(frames_rgb[0], "RGB").save(args.png)
    print(f"lane0_frame_png: {args.png}")


if __name__ == "__main__":
    main()
