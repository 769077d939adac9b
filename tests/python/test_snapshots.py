"""Live snapshot handles: capture_snapshots and its checks, restoring with
reset_mixed_into (the same lane or another one, step for step against the
original run), the mixed reset's checks in order and its refusals that change
nothing, handles that outlive their environment, and pickling."""

import copy
import gc
import pickle

import numpy as np
import pytest

from catalog_entries import catalog_entry
from conftest import GAME_VALUE_DTYPES, alloc_step_arrays

RIGHT, LEFT, B_RUN, A_JUMP = 0x01, 0x02, 0x40, 0x80
DOWN_SELECT = 0x24  # the test game's player loses a life
PICKLE_REFUSAL = "live snapshot handles are session-local and cannot be pickled"
INFO_NAMES = [name for name, _ in GAME_VALUE_DTYPES]


def raises(call, exc, message=None, note=None):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def mask_of(n, lanes):
    m = np.zeros(n, np.bool_)
    m[list(lanes)] = True
    return m


def mixed_args(env, obs, lanes, snapshots=None, indices=None, seeds=None):
    n = env.num_envs
    return dict(obs=obs, reset_mask=mask_of(n, lanes),
                state_indices=np.full(n, -1, np.int32) if indices is None else np.array(indices, np.int32),
                seeds=[None] * n if seeds is None else seeds,
                snapshots=[None] * n if snapshots is None else snapshots)


def lane_outputs(ns, lane):
    """Everything a step wrote for one lane."""
    return (ns.obs[lane].tobytes(), float(ns.rewards[lane]), bool(ns.terminated[lane]), bool(ns.truncated[lane]),
            tuple(int(getattr(ns, name)[lane]) for name in INFO_NAMES))


def test_restored_lanes_continue_exactly_like_the_original(make_env):
    env = make_env(6, seed=9, sticky_action_prob=0.3, num_threads=2)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    frames = np.zeros(env.rgb_frame_shape(), np.uint8)
    env.rgb_frames_into(frames)  # RGB capture on: restores redraw capture buffer 0
    rng = np.random.default_rng(1)
    plan = [rng.choice([0, RIGHT, RIGHT | B_RUN, A_JUMP | RIGHT, LEFT], size=6) for _ in range(20)]

    for actions in plan[:6]:
        ns.actions[:] = actions
        env.step_into(**ns.step_args())
    handles = env.capture_snapshots(ns.obs, mask_of(6, [3]))
    assert [h is None for h in handles] == [True, True, True, False, True, True]
    handle = handles[3]
    captured_obs = ns.obs[3].copy()
    env.rgb_frames_into(frames)
    captured_frame = frames[3].copy()
    captured_bytes = handle.to_bytes()

    original = []
    for actions in plan[6:14]:
        ns.actions[:] = actions
        env.step_into(**ns.step_args())
        original.append(lane_outputs(ns, 3))
    other_lanes = ns.obs[[0, 1, 2, 4]].copy()

    # lane 3 from its own handle, lane 5 from lane 3's handle
    env.reset_mixed_into(**mixed_args(env, ns.obs, [3, 5], snapshots=[None, None, None, handle, None, handle]))
    for lane in (3, 5):
        np.testing.assert_array_equal(ns.obs[lane], captured_obs)
    np.testing.assert_array_equal(ns.obs[[0, 1, 2, 4]], other_lanes)  # unselected lanes untouched
    assert [env.last_noop_reset_counts()[i] for i in (3, 5)] == [0, 0]
    assert env.active_state_indices()[5] == env.active_state_indices()[3]
    env.rgb_frames_into(frames)
    for lane in (3, 5):
        np.testing.assert_array_equal(frames[lane], captured_frame)

    for k, actions in enumerate(plan[6:14]):
        ns.actions[:] = actions
        ns.actions[5] = actions[3]
        env.step_into(**ns.step_args())
        assert lane_outputs(ns, 3) == original[k], k
        assert lane_outputs(ns, 5) == original[k], k
    # the handle itself never changed and restores again
    assert handle.to_bytes() == captured_bytes
    env.reset_mixed_into(**mixed_args(env, ns.obs, [0], snapshots=[handle, None, None, None, None, None]))
    np.testing.assert_array_equal(ns.obs[0], captured_obs)


def test_capture_snapshot_checks_in_order(make_env):
    env = make_env(4)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    mask = mask_of(4, [0])
    cases = [
        (dict(obs=ns.obs.astype(np.int16)), TypeError, None, "obs"),
        (dict(obs=ns.obs[None]), TypeError, None, "obs"),
        (dict(obs=ns.obs.astype(np.int16), capture_mask=[1, 0, 0, 0]), TypeError, None, "obs"),
        (dict(capture_mask=mask.astype(np.uint8)), TypeError, None, "capture_mask"),
        (dict(obs=np.zeros((4, 4, 84, 85), np.uint8), capture_mask=mask.astype(np.uint8)), TypeError, None,
         "capture_mask"),
        (dict(obs=np.zeros((4, 4, 84, 85), np.uint8), capture_mask=np.ones(5, np.bool_)), ValueError,
         "obs has an incorrect shape", None),
        (dict(capture_mask=np.ones(5, np.bool_)), ValueError, "capture_mask length must be 4, got 5", None),
        (dict(obs=np.zeros((4, 4, 84, 168), np.uint8)[..., ::2], capture_mask=np.ones(8, np.bool_)[::2]),
         ValueError, "obs must be C-contiguous", None),
        (dict(capture_mask=np.ones(8, np.bool_)[::2]), ValueError, "capture_mask must be C-contiguous", None),
        (dict(capture_mask=np.zeros(4, np.bool_)), RuntimeError, "capture_mask must select at least one lane", None),
    ]
    for overrides, exc, message, note in cases:
        args = {"obs": ns.obs, "capture_mask": mask, **overrides}
        raises(lambda: env.capture_snapshots(**args), exc, message, note)
    # read-only inputs are fine
    frozen = ns.obs.copy()
    frozen.flags.writeable = False
    assert env.capture_snapshots(frozen, mask)[0] is not None

    # a pending lane refuses the whole call; the other lanes can still be captured
    for k in range(40):
        ns.actions[:] = DOWN_SELECT if k % 2 == 0 else 0
        ns.actions[[0, 1, 3]] = 0
        env.step_into(**ns.step_args())
        if ns.terminated[2]:
            break
    assert ns.terminated.tolist() == [False, False, True, False]
    raises(lambda: env.capture_snapshots(ns.obs, mask_of(4, [0, 2])), RuntimeError,
           "cannot capture a lane that is pending reset")
    handles = env.capture_snapshots(ns.obs, mask_of(4, [0, 1, 3]))
    assert [h is None for h in handles] == [False, False, True, False]


def test_capture_stores_the_callers_bytes_and_sizes(make_env):
    env = make_env(2)
    obs = np.arange(np.prod(env.obs_shape()), dtype=np.uint64).astype(np.uint8).reshape(env.obs_shape())
    handle = env.capture_snapshots(obs, mask_of(2, [1]))[1]
    assert handle.nbytes == 96480  # 10912 + 28224 + 32768 PRG + 8192 CHR + 2 x 8192 rows
    assert len(handle.to_bytes()) == 28224 + 4487
    restored = np.zeros(env.obs_shape(), np.uint8)
    env.reset_mixed_into(**mixed_args(env, restored, [0], snapshots=[handle, None]))
    np.testing.assert_array_equal(restored[0], obs[1])
    assert not restored[1].any()


def test_mixed_reset_checks_in_order(make_env):
    plain = make_env(4)
    cat = make_env(4, state_catalog_data=[catalog_entry(0), catalog_entry(1)])
    stranger = make_env(4)
    obs = {e: np.zeros(e.obs_shape(), np.uint8) for e in (plain, cat, stranger)}
    own = {e: e.capture_snapshots(obs[e], np.ones(4, np.bool_)) for e in (plain, cat, stranger)}
    foreign = own[stranger][0]
    strided = np.zeros((4, 4, 84, 168), np.uint8)[..., ::2]
    h = own[plain][1]
    cases = [
        (plain, dict(snapshots=5), TypeError, None, "snapshots"),
        (plain, dict(snapshots="abcd"), TypeError, None, "snapshots"),
        (plain, dict(snapshots=[None, 3, None, None]), TypeError,
         "'int' object is not an instance of 'KorvaLiveSnapshot'", "snapshots"),
        (plain, dict(seeds=[None, -1, None, None]), OverflowError, None, "seeds"),
        (plain, dict(obs=np.zeros((4, 4, 84, 85), np.uint8), seeds=[None] * 5), ValueError,
         "obs shape must be (4, 4, 84, 84), got [4, 4, 84, 85]", None),
        (plain, dict(seeds=[None] * 5, snapshots=[None] * 3), ValueError, "seeds length must be 4, got 5", None),
        (plain, dict(snapshots=[None] * 3), ValueError, "snapshots length must be 4, got 3", None),
        (plain, dict(reset_mask=np.ones(8, np.bool_)[::2]), ValueError, "reset_mask must be C-contiguous", None),
        (plain, dict(lanes=[]), ValueError, "reset_mask must select at least one lane", None),
        # lane order decides: lane 0's bad index before lane 1's unselected handle
        (cat, dict(lanes=[0], indices=[5, -1, 0, 0], snapshots=[None, own[cat][1], None, None]), ValueError,
         "state_indices[0] must index state_catalog", None),
        (cat, dict(lanes=[0], indices=[0, -1, 0, 0], snapshots=[None, own[cat][1], None, None]), ValueError,
         "snapshots may only be supplied for selected reset lanes", None),
        (cat, dict(lanes=[1], indices=[0, 0, 0, 0], snapshots=[None, own[cat][1], None, None]), ValueError,
         "snapshot reset lanes must use the -1 state-index sentinel", None),
        (plain, dict(lanes=[1], seeds=[None, 7, None, None], snapshots=[None, h, None, None]), ValueError,
         "snapshot reset lanes cannot also specify a seed", None),
        (plain, dict(lanes=[1, 2], snapshots=[None, h, foreign, None], obs=strided), ValueError,
         "snapshot belongs to a different environment instance", None),
        (plain, dict(lanes=[2], indices=[-1, -1, 0, -1]), ValueError, "state_indices[2] must index state_catalog",
         None),
        (plain, dict(lanes=[1], snapshots=[None, h, None, None], obs=strided), ValueError,
         "obs must be C-contiguous", None),
    ]
    for env, case, exc, message, note in cases:
        case = dict(case)
        args = mixed_args(env, case.pop("obs", obs[env]), case.pop("lanes", [1]), case.pop("snapshots", None),
                          case.pop("indices", None), case.pop("seeds", None))
        args.update(case)
        raises(lambda: env.reset_mixed_into(**args), exc, message, note)
    # the same handle of a catalog environment for two selected lanes, with the sentinel
    cat.reset_mixed_into(**mixed_args(cat, obs[cat], [2, 3], snapshots=[None, None, own[cat][0], own[cat][0]],
                                      indices=[0, 0, -1, -1]))
    raises(lambda: plain.reset_mixed_into(**mixed_args(plain, obs[plain], [0], seeds=[1 << 64] + [None] * 3)),
           OverflowError, None, "seeds")


def test_a_refused_mixed_reset_changes_nothing(make_env):
    a, b = (make_env(4, seed=5, sticky_action_prob=0.5) for _ in range(2))
    na, nb = alloc_step_arrays(a), alloc_step_arrays(b)
    stranger = make_env(4)
    foreign = stranger.capture_snapshots(np.zeros(stranger.obs_shape(), np.uint8), np.ones(4, np.bool_))[2]
    for env, ns in ((a, na), (b, nb)):
        env.reset_into(ns.obs)
        ns.actions[:] = RIGHT
        env.step_into(**ns.step_args())
    own = a.capture_snapshots(na.obs, np.ones(4, np.bool_))
    before = na.obs.copy()
    # lanes 0 and 1 pass (a catalog-free start, a handle of this env); lane 2 is refused
    raises(lambda: a.reset_mixed_into(**mixed_args(a, na.obs, [0, 1, 2], snapshots=[None, own[0], foreign, None],
                                                   seeds=[3, None, None, None])),
           ValueError, "snapshot belongs to a different environment instance")
    np.testing.assert_array_equal(na.obs, before)
    # lanes, random states and last actions as in the untouched twin
    rng = np.random.default_rng(3)
    for k in range(6):
        actions = rng.choice([0, RIGHT, LEFT, A_JUMP], size=4)
        for env, ns in ((a, na), (b, nb)):
            ns.actions[:] = actions
            env.step_into(**ns.step_args())
        for lane in range(4):
            assert lane_outputs(na, lane) == lane_outputs(nb, lane), (k, lane)


def test_mixed_reset_without_snapshots_equals_the_masked_reset(make_env):
    catalog = [catalog_entry(0), catalog_entry(2)]
    a, b = (make_env(5, seed=21, noop_reset_max=6, state_catalog_data=catalog) for _ in range(2))
    na, nb = alloc_step_arrays(a), alloc_step_arrays(b)
    for env, ns in ((a, na), (b, nb)):
        env.reset_into(ns.obs)
        ns.actions[:] = RIGHT
        env.step_into(**ns.step_args())
    lanes, indices, seeds = [0, 2, 3], [1, 0, 0, 1, 0], [None, None, 99, None, 5]
    a.reset_masked_into(na.obs, mask_of(5, lanes), np.array(indices, np.int32), seeds)
    b.reset_mixed_into(**mixed_args(b, nb.obs, lanes, indices=indices, seeds=seeds))
    np.testing.assert_array_equal(na.obs, nb.obs)
    assert a.last_noop_reset_counts() == b.last_noop_reset_counts()
    assert a.active_state_indices() == b.active_state_indices()
    for k in range(4):
        for env, ns in ((a, na), (b, nb)):
            ns.actions[:] = [RIGHT, LEFT, 0, A_JUMP, RIGHT][k:] + [RIGHT, LEFT, 0, A_JUMP, RIGHT][:k]
            env.step_into(**ns.step_args())
        assert [lane_outputs(na, i) for i in range(5)] == [lane_outputs(nb, i) for i in range(5)], k


def test_handles_outlive_their_environment_and_refuse_pickling(make_env):
    env = make_env(2)
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    handle = env.capture_snapshots(obs, np.ones(2, np.bool_))[0]
    payload = handle.to_bytes()
    del env
    gc.collect()
    assert handle.nbytes == 96480 and handle.to_bytes() == payload
    newcomer = make_env(2)
    raises(lambda: newcomer.reset_mixed_into(**mixed_args(newcomer, obs, [0], snapshots=[handle, None])),
           ValueError, "snapshot belongs to a different environment instance")
    for attempt in (lambda: pickle.dumps(handle), lambda: copy.copy(handle), lambda: copy.deepcopy([handle]),
                    handle.__reduce__):
        raises(attempt, TypeError, PICKLE_REFUSAL)
    raises(lambda: type(handle)(), TypeError,
           "cannot create 'env_korvalandnes_vantra_emu._env_korvalandnes_vantra_emu.KorvaLiveSnapshot' instances")
