"""step_into, reset_into and reset_masked_into from Python: the pending-reset
refusal, the checks of each method in their order with their texts, the seeds,
determinism over thread counts, and refusals that change nothing."""

import numpy as np
import pytest

from catalog_entries import catalog_entry
from conftest import alloc_step_arrays

DOWN_SELECT = 0x24  # Select newly pressed with Down: the test game's player loses a life
PENDING = ("cannot step while a terminated lane is pending reset; "
           "call reset(options={'reset_mask': ...}) first")


def step(env, ns, **overrides):
    env.step_into(**{**ns.step_args(), **overrides})


def end_episodes(env, ns, lanes):
    """Steps until every lane of `lanes` has terminated (the others press nothing)."""
    for k in range(40):
        ns.actions[:] = 0
        if k % 2 == 0:
            ns.actions[list(lanes)] = DOWN_SELECT
        step(env, ns)
        if ns.terminated[list(lanes)].all():
            return
    raise AssertionError("the episodes did not end")


def masked_args(env, mask, indices=None, seeds=None, obs=None):
    n = env.num_envs
    return dict(obs=np.zeros(env.obs_shape(), np.uint8) if obs is None else obs,
                reset_mask=np.array(mask, np.bool_),
                state_indices=np.full(n, -1, np.int32) if indices is None else np.array(indices, np.int32),
                seeds=[None] * n if seeds is None else seeds)


def test_pending_reset_refusal_and_its_place_among_the_checks(make_env):
    env = make_env(4, seed=7)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    end_episodes(env, ns, [0, 2])

    with pytest.raises(RuntimeError, match=None) as info:
        step(env, ns)
    assert str(info.value) == PENDING
    # after the conversions, before the shape, length and contiguity checks
    for overrides in [dict(obs=np.zeros((4, 4, 84, 85), np.uint8)),
                      dict(actions=np.zeros(3, np.uint8)),
                      dict(actions=np.zeros(8, np.uint8)[::2])]:
        with pytest.raises(RuntimeError) as info:
            step(env, ns, **overrides)
        assert str(info.value) == PENDING
    with pytest.raises(TypeError) as info:
        step(env, ns, rewards=np.zeros(4, np.float64))
    assert info.value.__notes__ == ["while processing 'rewards'"]

    # resetting one of the two pending lanes is not enough
    env.reset_masked_into(**masked_args(env, [True, False, False, False]))
    with pytest.raises(RuntimeError) as info:
        step(env, ns)
    assert str(info.value) == PENDING
    env.reset_masked_into(**masked_args(env, [False, False, True, False]))
    step(env, ns)

    # reset_into never refuses because of pending lanes, and clears them
    end_episodes(env, ns, [1])
    env.reset_into(ns.obs)
    step(env, ns)


def test_step_checks_in_order(make_env):
    env = make_env(4, seed=3)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    rev = np.zeros(4, np.uint8)[::-1]
    obs_strided = np.zeros((4, 4, 84, 168), np.uint8)[..., ::2]
    cases = [
        # conversions: type, element type, dimensions
        (dict(actions=[0, 0, 0, 0]), TypeError, "'list' object is not an instance of 'ndarray'", "actions"),
        (dict(obs=None), TypeError, "'None' is not an instance of 'ndarray'", "obs"),
        (dict(level_hi=np.zeros(4, np.int32)), TypeError, "'ndarray' object is not an instance of 'ndarray'",
         "level_hi"),
        (dict(actions=np.zeros((4, 1), np.uint8)), TypeError, "'ndarray' object is not an instance of 'ndarray'",
         "actions"),
        (dict(terminated=np.zeros(4, np.uint8)), TypeError, "'ndarray' object is not an instance of 'ndarray'",
         "terminated"),
        # a later conversion failure beats an earlier shape error
        (dict(obs=np.zeros((4, 4, 84, 85), np.uint8), xscroll_lo=np.zeros(4, np.int8)), TypeError, None,
         "xscroll_lo"),
        # shape, then lengths in order, then contiguity in order
        (dict(obs=np.zeros((4, 4, 84, 85), np.uint8), actions=np.zeros(5, np.uint8)), ValueError,
         "obs shape must be (4, 4, 84, 84), got [4, 4, 84, 85]", None),
        (dict(actions=np.zeros(5, np.uint8)), ValueError, "actions length must be 4, got 5", None),
        (dict(rewards=np.zeros(3, np.float32), actions=rev), ValueError, "rewards length must be 4, got 3", None),
        (dict(score=np.zeros(3, np.uint32), xscroll_lo=np.zeros(2, np.uint8)), ValueError,
         "score length must be 4, got 3", None),
        (dict(xscroll_lo=np.zeros(0, np.uint8)), ValueError, "xscroll_lo length must be 4, got 0", None),
        (dict(actions=rev), ValueError, "actions must be C-contiguous", None),
        (dict(actions=rev, obs=obs_strided), ValueError, "actions must be C-contiguous", None),
        (dict(obs=obs_strided, time=np.zeros(8, np.uint16)[::2]), ValueError, "obs must be C-contiguous", None),
        (dict(time=np.zeros(8, np.uint16)[::2], lives=np.zeros(8, np.int16)[1::2]), ValueError,
         "lives must be C-contiguous", None),
        (dict(xscroll_lo=np.zeros(4, np.uint8)[::-1]), ValueError, "xscroll_lo must be C-contiguous", None),
    ]
    for overrides, exc, message, note in cases:
        with pytest.raises(exc) as info:
            step(env, ns, **overrides)
        if message is not None:
            assert str(info.value) == message, overrides
        assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else []), overrides
    # parsing
    with pytest.raises(TypeError) as info:
        env.step_into(ns.actions)
    assert str(info.value).startswith("_ZanvoVecEnv.step_into() missing 14 required positional arguments: 'obs', ")
    # accepted: a subclass of ndarray, an obs view whose length-1 dimension has any stride
    class Sub(np.ndarray):
        pass
    step(env, ns, actions=np.zeros(4, np.uint8).view(Sub))
    one = make_env(1)
    ns1 = alloc_step_arrays(one)
    one.reset_into(ns1.obs)
    step(one, ns1, obs=np.zeros((3, 4, 84, 84), np.uint8)[::2][:1], actions=np.zeros(3, np.uint8)[::2][:1])
    # a read-only actions array is accepted; a broadcast one (stride 0) is not contiguous
    frozen = np.zeros(4, np.uint8)
    frozen.flags.writeable = False
    step(env, ns, actions=frozen)
    with pytest.raises(ValueError) as info:
        step(env, ns, actions=np.broadcast_to(np.uint8(0), (4,)))
    assert str(info.value) == "actions must be C-contiguous"


def test_masked_reset_checks(make_env):
    plain = make_env(4)
    with_catalog = make_env(4, state_catalog_data=[catalog_entry(0), catalog_entry(1)])
    ok = [True, True, False, True]
    cases = [
        (plain, masked_args(plain, [False] * 4, obs=np.zeros((4, 4, 84, 168), np.uint8)[..., ::2]),
         ValueError, "reset_mask must select at least one lane"),
        (plain, masked_args(plain, [False, False, True, False], indices=[0, 0, 0, 0]),
         ValueError, "state_indices[2] must index state_catalog"),
        (with_catalog, masked_args(with_catalog, ok, indices=[0, 1, 5, 2]),
         ValueError, "state_indices[3] must index state_catalog"),
        (with_catalog, masked_args(with_catalog, ok, indices=[-1, 1, 0, 0]),
         ValueError, "state_indices[0] must index state_catalog"),
        (plain, masked_args(plain, ok, seeds=[None] * 5), ValueError, "seeds length must be 4, got 5"),
        (plain, masked_args(plain, ok + [True], seeds=[None] * 5), ValueError, "reset_mask length must be 4, got 5"),
        (plain, dict(masked_args(plain, ok), state_indices=np.zeros(3, np.int32)), ValueError,
         "state_indices length must be 4, got 3"),
        (plain, dict(masked_args(plain, ok), obs=np.zeros((4, 4, 85, 84), np.uint8), seeds=[]), ValueError,
         "obs shape must be (4, 4, 84, 84), got [4, 4, 85, 84]"),
        (plain, dict(masked_args(plain, ok), reset_mask=np.ones(8, np.bool_)[::2],
                     state_indices=np.zeros(8, np.int32)[::2]), ValueError, "reset_mask must be C-contiguous"),
        (plain, dict(masked_args(plain, [False] * 4), state_indices=np.full(4, -1, np.int32)[::-1]), ValueError,
         "state_indices must be C-contiguous"),
        (plain, masked_args(plain, ok, obs=np.zeros((4, 4, 84, 168), np.uint8)[..., ::2]), ValueError,
         "obs must be C-contiguous"),
        (plain, masked_args(plain, ok, seeds="abcd"), TypeError, None),
        (plain, masked_args(plain, ok, seeds=5), TypeError, None),
        (plain, masked_args(plain, ok, seeds=[None, -1, None, None]), OverflowError, None),
        (plain, masked_args(plain, ok, seeds=[None, 2**64, None, None]), OverflowError, None),
        (plain, masked_args(plain, ok, seeds=[None, 1.0, None, None]), TypeError, None),
        (plain, dict(masked_args(plain, ok), reset_mask=np.ones(4, np.uint8)), TypeError,
         "'ndarray' object is not an instance of 'ndarray'"),
    ]
    for env, args, exc, message in cases:
        with pytest.raises(exc) as info:
            env.reset_masked_into(**args)
        if message is not None:
            assert str(info.value) == message, message
        if exc is not ValueError:
            assert info.value.__notes__[-1].startswith("while processing '")
        if "seeds" in str(getattr(info.value, "__notes__", "")):
            assert info.value.__notes__ == ["while processing 'seeds'"]

    # accepted: an index that breaks the rule on a lane that is not selected,
    # any seed for a lane that is not selected, seeds as a tuple and as
    # integer-like objects, both catalog entries
    plain.reset_masked_into(**masked_args(plain, [True, False, False, False], indices=[-1, 0, 7, -5],
                                          seeds=(None, 2**64 - 1, 0, np.uint64(3))))
    with_catalog.reset_masked_into(**masked_args(with_catalog, [True, True, False, False], indices=[0, 1, 2, -1],
                                                 seeds=[np.int64(5), True, None, None]))
    assert with_catalog.active_state_indices() == [0, 1, 0, 0]


def test_reset_into_checks(make_env):
    env = make_env(2, grayscale=False, frame_stack=2, resize_width=30, resize_height=20)
    assert env.obs_shape() == (2, 6, 20, 30)
    with pytest.raises(ValueError) as info:
        env.reset_into(np.zeros((2, 6, 30, 20), np.uint8))
    assert str(info.value) == "obs shape must be (2, 6, 20, 30), got [2, 6, 30, 20]"
    with pytest.raises(ValueError) as info:
        env.reset_into(np.zeros((2, 6, 20, 30), np.uint8)[::-1])
    assert str(info.value) == "obs must be C-contiguous"
    with pytest.raises(TypeError) as info:
        env.reset_into(np.zeros((2, 6, 20, 30), np.int8))
    assert info.value.__notes__ == ["while processing 'obs'"]
    with pytest.raises(TypeError) as info:
        env.reset_into()
    assert str(info.value) == "_ZanvoVecEnv.reset_into() missing 1 required positional argument: 'obs'"
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs=obs)
    assert obs.any()


def test_seeds_select_the_random_draws(make_env):
    # With no-op frames drawn at reset, a seed decides the counts drawn: the
    # same seed gives the same count, and lanes without a seed keep drawing
    # from their own states.
    env = make_env(4, seed=11, noop_reset_max=30)
    obs = np.zeros(env.obs_shape(), np.uint8)
    counts = []
    for _ in range(2):
        env.reset_masked_into(**masked_args(env, [True] * 4, seeds=[123, 123, 9, 10**19], obs=obs))
        counts.append(env.last_noop_reset_counts())
    assert counts[0] == counts[1]
    assert counts[0][0] == counts[0][1]
    drawn = set()
    for _ in range(6):
        env.reset_masked_into(**masked_args(env, [True] * 4, obs=obs))
        drawn.add(tuple(env.last_noop_reset_counts()))
    assert len(drawn) > 1


def run_episode_script(make_env, num_threads, steps=40):
    """A fixed script of steps and resets; returns every array it produced."""
    n = 6
    env = make_env(n, seed=99, num_threads=num_threads, sticky_action_prob=0.25, noop_reset_max=6,
                   state_catalog_data=[catalog_entry(0), catalog_entry(3)])
    ns = alloc_step_arrays(env)
    rng = np.random.default_rng(5)
    record = []
    env.reset_into(ns.obs)
    record.append(ns.obs.copy())
    for k in range(steps):
        ns.actions[:] = rng.integers(0, 256, n, dtype=np.uint8)
        if k % 3 == 0:
            ns.actions[rng.integers(0, n)] = DOWN_SELECT
        step(env, ns)
        record.extend(np.copy(a) for a in ns.step_args().values())
        if ns.terminated.any() or k % 10 == 9:
            mask = ns.terminated | (rng.random(n) < 0.3)
            mask[k % n] = True
            seeds = [int(s) if rng.random() < 0.5 else None for s in rng.integers(0, 2**63, n)]
            env.reset_masked_into(ns.obs, mask, rng.integers(0, 2, n, dtype=np.int32), seeds)
            record.append(ns.obs.copy())
            record.append(np.array(env.active_state_indices() + env.last_noop_reset_counts()))
    return record


def test_determinism_over_thread_counts(make_env):
    reference = run_episode_script(make_env, None)
    for num_threads in (1, 2, 8):
        other = run_episode_script(make_env, num_threads)
        assert len(other) == len(reference)
        for k, (a, b) in enumerate(zip(reference, other)):
            assert np.array_equal(a, b), (num_threads, k)


def test_refusals_change_nothing(make_env):
    """A sample of refusals of each method leaves the arrays as they were, and
    the environment steps on exactly like a twin that saw none of them."""
    def make():
        return make_env(4, seed=21, noop_reset_max=4, sticky_action_prob=0.5,
                        state_catalog_data=[catalog_entry(0), catalog_entry(1)])
    env, twin = make(), make()
    ns, twin_ns = alloc_step_arrays(env), alloc_step_arrays(twin)
    env.reset_into(ns.obs)
    twin.reset_into(twin_ns.obs)

    rng = np.random.default_rng(1)
    for a in ns.step_args().values():
        a.view(np.uint8)[...] = rng.integers(0, 2, a.nbytes, dtype=np.uint8).reshape(a.view(np.uint8).shape)
    kept = {name: a.copy() for name, a in ns.step_args().items()}
    mask = np.array([True, False, True, False])
    indices = np.array([0, 5, 9, 1], np.int32)  # lane 2 breaks the rule
    refusals = [
        lambda: step(env, ns, rewards=np.zeros(3, np.float32)),
        lambda: step(env, ns, time=ns.x_pos),                    # the same array as two outputs
        lambda: step(env, ns, coins=ns.actions),                 # an input also given as an output
        lambda: step(env, ns, obs=np.zeros(env.obs_shape(), np.uint8)[::-1]),
        lambda: step(env, ns, score=np.zeros(4, np.uint32).view(np.float32)),
        lambda: step(env, ns, lives=np.zeros(4, np.int16)[::-1], xscroll_lo=np.zeros(4, np.int8)),
        lambda: env.reset_into(ns.obs[:, :, :, :80]),
        lambda: env.reset_into(np.broadcast_to(ns.obs[:1], ns.obs.shape)),  # read-only output
        lambda: env.reset_masked_into(ns.obs, mask, indices, [None] * 4),
        lambda: env.reset_masked_into(ns.obs, mask, indices[::-1], [None] * 4),
        lambda: env.reset_masked_into(ns.obs, np.zeros(4, np.bool_), indices, [1, 2, 3, 4]),
        lambda: env.reset_masked_into(ns.obs, mask, np.zeros(4, np.int32), [1, 2, -3, 4]),
        lambda: env.reset_masked_into(ns.obs, mask, np.zeros(4, np.int32), [1, 2, 3]),
        lambda: env.reset_masked_into(ns.obs[:, ::-1], mask, np.zeros(4, np.int32), [1, 2, 3, 4]),
    ]
    for refuse in refusals:
        with pytest.raises(Exception):
            refuse()
        for name, a in ns.step_args().items():
            assert np.array_equal(a, kept[name]), name

    # The twin's arrays get the same (refused-over) contents, so what follows
    # compares only the two environments.
    for name, a in twin_ns.step_args().items():
        a[...] = kept[name]
    actions_rng = np.random.default_rng(2)
    for k in range(12):
        ns.actions[:] = twin_ns.actions[:] = actions_rng.integers(0, 256, 4, dtype=np.uint8)
        step(env, ns)
        step(twin, twin_ns)
        for name, a in ns.step_args().items():
            assert np.array_equal(a, twin_ns.step_args()[name]), (k, name)
        if ns.terminated.any():
            env.reset_masked_into(ns.obs, ns.terminated, np.zeros(4, np.int32), [k] * 4)
            twin.reset_masked_into(twin_ns.obs, twin_ns.terminated.copy(), np.zeros(4, np.int32), [k] * 4)
    assert env.active_state_indices() == twin.active_state_indices()
    assert env.last_noop_reset_counts() == twin.last_noop_reset_counts()
