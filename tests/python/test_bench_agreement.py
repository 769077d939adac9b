"""bench/py_bench.py drives the module as bench/env_bench drives the C++
environment: with the same flags both must see the same episodes, rewards and
output hash (and, with the profiler on, the same frame count).  ctest names
env_bench in ENV_BENCH; the test is skipped when it is not built."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CARTS_DIR, MODULE_DIR, REPO

ENV_BENCH = os.environ.get("ENV_BENCH", "")

pytestmark = pytest.mark.skipif(not Path(ENV_BENCH).is_file(), reason="env_bench is not built")

CASES = [
    "--envs 6 --steps 120 --random-actions 7 --output-hash",
    "--envs 5 --steps 90 --random-actions 3 --rgb --maxpool --resize 64x48 --frame-skip 3 "
    "--sticky 0.25 --noop-max 5 --seed 11 --crop-top 8 --crop-mode mask --crop-fill 9 "
    "--threads 2 --output-hash",
    "--envs 4 --steps 80 --random-actions 1 --frame-stack 2 --crop-left 16 --crop-right 3 "
    "--resize-algorithm bilinear --resize 40x30 --rgb-capture --threads 0 --profile --output-hash",
]


def figures(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    head = out.split("profile_report:")[0]
    return dict(line.split(": ", 1) for line in head.splitlines())


@pytest.mark.parametrize("flags", CASES)
def test_python_bench_matches_env_bench(flags):
    args = flags.split()
    native = figures([ENV_BENCH, *args])
    python = figures([sys.executable, str(REPO / "bench" / "py_bench.py"),
                      "--module-dir", str(MODULE_DIR), "--rom", str(CARTS_DIR / "testgame.nes"), *args])
    keys = ["steps", "episodes", "reward_sum"]
    keys += ["output_hash"] if "--output-hash" in args else []
    keys += ["frames"] if "--profile" in args else []
    assert {k: python[k] for k in keys} == {k: native[k] for k in keys}
    assert int(native["episodes"]) > 0
