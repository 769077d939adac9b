"""Shared set-up of the Python tests.

The tests import the TEST build of the package (its module expects the test
game's digest): TEST_MODULE_DIR names the directory that holds the package
(ctest sets it; default build/python_test), TEST_CARTS_DIR the directory of
the assembled test cartridges (default build/tests/carts).
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(os.environ.get("TEST_MODULE_DIR", REPO / "build" / "python_test"))
CARTS_DIR = Path(os.environ.get("TEST_CARTS_DIR", REPO / "build" / "tests" / "carts"))

if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


@pytest.fixture(scope="session")
def carts_dir():
    return CARTS_DIR


@pytest.fixture(scope="session")
def testgame_path():
    """Path (str) of the test game."""
    path = CARTS_DIR / "testgame.nes"
    if not path.is_file():
        pytest.fail(f"test game not found: {path} (build the test_carts target)")
    return str(path)


@pytest.fixture
def make_env(testgame_path):
    """make_env(num_envs=2, **kwargs): an environment on the test game."""
    import env_korvalandnes_vantra_emu as emu

    def make(num_envs=2, **kwargs):
        return emu._ZanvoVecEnv(testgame_path, num_envs, **kwargs)

    return make


# Element types of the ten game values, in signature order.
GAME_VALUE_DTYPES = (
    ("x_pos", np.uint16),
    ("coins", np.uint8),
    ("level_hi", np.int16),
    ("level_lo", np.int16),
    ("lives", np.int16),
    ("score", np.uint32),
    ("scrolling", np.int16),
    ("time", np.uint16),
    ("xscroll_hi", np.uint8),
    ("xscroll_lo", np.uint8),
)


def alloc_step_arrays(env):
    """Zeroed arrays for step_into, as a namespace with one field per argument.

    ``ns.step_args()`` gives them as keyword arguments of step_into,
    ``ns.info_args()`` the ten game values as those of info_into.
    """
    n = env.num_envs
    ns = SimpleNamespace(
        actions=np.zeros(n, np.uint8),
        obs=np.zeros(env.obs_shape(), np.uint8),
        rewards=np.zeros(n, np.float32),
        terminated=np.zeros(n, np.bool_),
        truncated=np.zeros(n, np.bool_),
        **{name: np.zeros(n, dtype) for name, dtype in GAME_VALUE_DTYPES},
    )
    ns.info_args = lambda: {name: getattr(ns, name) for name, _ in GAME_VALUE_DTYPES}
    ns.step_args = lambda: {
        "actions": ns.actions, "obs": ns.obs, "rewards": ns.rewards,
        "terminated": ns.terminated, "truncated": ns.truncated, **ns.info_args()}
    return ns


def assert_twins_step_alike(env, twin, steps=6):
    """Resets both, steps both with the same random actions (resetting lanes that
    end) and asserts that every output and the RAM stay equal."""
    a, b = alloc_step_arrays(env), alloc_step_arrays(twin)
    env.reset_into(a.obs)
    twin.reset_into(b.obs)
    rng = np.random.default_rng(5)
    for _ in range(steps):
        a.actions[:] = b.actions[:] = rng.integers(0, 256, env.num_envs, dtype=np.uint8)
        env.step_into(**a.step_args())
        twin.step_into(**b.step_args())
        for name, x in a.step_args().items():
            assert np.array_equal(x, b.step_args()[name]), name
        if a.terminated.any():
            for e, s in ((env, a), (twin, b)):
                e.reset_masked_into(s.obs, s.terminated.copy(), np.full(e.num_envs, -1, np.int32), [None] * e.num_envs)
    ram_a, ram_b = np.zeros(env.ram_shape(), np.uint8), np.zeros(twin.ram_shape(), np.uint8)
    env.ram_into(ram_a)
    twin.ram_into(ram_b)
    assert np.array_equal(ram_a, ram_b)


def run_child(code, module_dir=MODULE_DIR, **extra_env):
    """Runs `code` (dedented) in a fresh interpreter that imports the module
    from `module_dir`; asserts that it exits with 0 and returns its output."""
    env = dict(os.environ, PYTHONPATH=str(module_dir), **extra_env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def raised(call):
    """The exception that `call()` raises, or None."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the tests look at every refusal
        return e
    return None


@pytest.fixture
def step_arrays():
    """step_arrays(env): zeroed arrays for step_into (see alloc_step_arrays)."""
    return alloc_step_arrays
