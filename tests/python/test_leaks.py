"""Many calls, successful and refused, leave every argument's reference count
as it was and the process's resident memory flat."""

import gc
import sys

import numpy as np
import pytest

from conftest import alloc_step_arrays

ROUNDS = 1000  # ten calls per round


def under_sanitizer():
    # AddressSanitizer keeps freed memory in quarantine: resident memory then
    # says nothing about leaks.
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def assert_resident_growth_below(before, limit):
    if not under_sanitizer():
        assert resident_bytes() - before < limit


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_calls_leak_no_reference_and_no_memory(make_env):
    env = make_env(2, frame_skip=1, frame_stack=1, resize_width=8, resize_height=8, noop_reset_max=2, seed=5)
    ns = alloc_step_arrays(env)
    mask, indices = np.array([True, False]), np.full(2, -1, np.int32)
    seeds, bad_seeds = [7, None], [1, -1]
    short = np.zeros(1, np.float32)
    none_selected = np.zeros(2, np.bool_)
    arrays = list(ns.step_args().values()) + [mask, indices, seeds, bad_seeds, short, none_selected, env]

    def refuse(call):
        try:
            call()
        except (ValueError, TypeError, OverflowError, RuntimeError):
            return
        raise AssertionError("not refused")

    def one_round():
        env.reset_into(ns.obs)
        env.step_into(**ns.step_args())
        refuse(lambda: env.step_into(**{**ns.step_args(), "rewards": short}))       # length
        refuse(lambda: env.step_into(**{**ns.step_args(), "time": ns.x_pos}))       # registry
        refuse(lambda: env.step_into(**{**ns.step_args(), "lives": ns.actions}))    # element type
        env.reset_masked_into(ns.obs, mask, indices, seeds)
        refuse(lambda: env.reset_masked_into(ns.obs, none_selected, indices, seeds))
        refuse(lambda: env.reset_masked_into(ns.obs, mask, indices, bad_seeds))     # seed conversion
        refuse(lambda: env.reset_into(ns.obs[:, :, :, :4]))
        env.obs_shape(), env.state_catalog, env.active_state_indices()

    for _ in range(ROUNDS // 10):  # warm-up: lazily made objects, allocator pools
        one_round()
    gc.collect()
    counts = [sys.getrefcount(a) for a in arrays]
    before = resident_bytes()
    for _ in range(ROUNDS):
        one_round()
    gc.collect()
    assert [sys.getrefcount(a) for a in arrays] == counts
    assert_resident_growth_below(before, 2 * 1024 * 1024)


def test_construction_and_release_leak_nothing(make_env, testgame_path):
    import env_korvalandnes_vantra_emu as emu
    cls = emu._ZanvoVecEnv
    catalog = [bytes(64)]
    for _ in range(20):
        del_env = make_env(2, num_threads=2)
        del del_env
    gc.collect()
    counts = (sys.getrefcount(cls), sys.getrefcount(testgame_path), sys.getrefcount(catalog))
    before = resident_bytes()
    for k in range(300):
        env = make_env(2, num_threads=1 + k % 2, extra_info_ids=[0, 5])
        del env
        with pytest.raises(ValueError):
            cls(testgame_path, 2, state_catalog_data=catalog)      # the probe finds no chunks
        with pytest.raises(ValueError):
            cls(testgame_path, 2, extra_info_ids=[1, 1])
    gc.collect()
    assert (sys.getrefcount(cls), sys.getrefcount(testgame_path), sys.getrefcount(catalog)) == counts
    assert_resident_growth_below(before, 2 * 1024 * 1024)
