"""The call protocol of the environment's methods as the binding layer gives
it: parser texts, sequence conversions and their notes, the array borrow
registry (its conflict rule against a plain reference over many generated
views, read-only outputs, shared inputs, process-wide sharing) and the object's
borrow flag while another thread is inside a call."""

import math
import sys
import threading
import time

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from conftest import GAME_VALUE_DTYPES, alloc_step_arrays, raised


def info_arrays(n, **overrides):
    arrays = {name: np.zeros(n, dtype) for name, dtype in GAME_VALUE_DTYPES}
    arrays.update(overrides)
    return arrays


def masked_args(env, **overrides):
    n = env.num_envs
    args = dict(obs=np.zeros(env.obs_shape(), np.uint8), reset_mask=np.ones(n, np.bool_),
                state_indices=np.full(n, -1, np.int32), seeds=[None] * n)
    args.update(overrides)
    return args


# ---------------------------------------------------------------------------
# Parser

def test_parser_texts(make_env):
    env = make_env(2)
    obs = np.zeros(env.obs_shape(), np.uint8)
    m = "_ZanvoVecEnv.reset_masked_into()"
    cases = [
        (lambda: env.reset_masked_into(), f"{m} missing 4 required positional arguments: "
                                          "'obs', 'reset_mask', 'state_indices', and 'seeds'"),
        (lambda: env.reset_masked_into(obs, seeds=[]), f"{m} missing 2 required positional arguments: "
                                                       "'reset_mask' and 'state_indices'"),
        (lambda: env.reset_masked_into(obs, 1, 2, 3, 4), f"{m} takes 4 positional arguments but 5 were given"),
        (lambda: env.reset_masked_into(obs, 1, 2, 3, mask=1), f"{m} got an unexpected keyword argument 'mask'"),
        (lambda: env.reset_masked_into(obs, 1, 2, 3, obs=obs), f"{m} got multiple values for argument 'obs'"),
        (lambda: env.seed(1, 2), "_ZanvoVecEnv.seed() takes 1 positional arguments but 2 were given"),
        (lambda: env.profiler_snapshot(1, 2),
         "_ZanvoVecEnv.profiler_snapshot() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: env.profiler_snapshot(count=1),
         "_ZanvoVecEnv.profiler_snapshot() got an unexpected keyword argument 'count'"),
        (lambda: env._debug_bg_pixel(0, y=1), "_ZanvoVecEnv._debug_bg_pixel() missing 1 required positional "
                                              "argument: 'x'"),
    ]
    for call, message in cases:
        e = raised(call)
        assert type(e) is TypeError and str(e) == message
        assert not getattr(e, "__notes__", None)
    # keywords in any order; methods without parameters take nothing at all
    env.reset_masked_into(seeds=[None, None], state_indices=np.full(2, -1, np.int32), obs=obs,
                          reset_mask=np.ones(2, np.bool_))
    for call in (lambda: env.obs_shape(1), lambda: env.enable_profiler(x=1)):
        assert type(raised(call)) is TypeError


# ---------------------------------------------------------------------------
# Sequence conversions (seeds, snapshots)

class IndexOnly:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BrokenLength(list):
    def __len__(self):
        raise RuntimeError("length refused")


class BrokenIteration(list):
    def __iter__(self):
        raise KeyError("iteration refused")


def test_seeds_conversion(make_env):
    env = make_env(2)
    accepted = [(1, 2), [None, 2**64 - 1], [np.uint64(5), IndexOnly(7)], [True, None],
                BrokenLength([3, 4]), np.array([1, 2], np.uint64)]
    for seeds in accepted:
        env.reset_masked_into(**masked_args(env, seeds=seeds))
    refused = [
        ("12", TypeError, "a str cannot be converted into a list"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        ({1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ([1, -1], OverflowError, None),
        ([2**64, 1], OverflowError, None),
        ([1, 2.0], TypeError, None),
        ([1, "2"], TypeError, None),
        (BrokenIteration([1, 2]), KeyError, None),
    ]
    for seeds, exc, message in refused:
        e = raised(lambda: env.reset_masked_into(**masked_args(env, seeds=seeds)))
        assert type(e) is exc, seeds
        if message is not None:
            assert str(e) == message
        assert e.__notes__ == ["while processing 'seeds'"], seeds


def test_snapshot_items_must_be_handles(make_env):
    env = make_env(2)
    args = masked_args(env, reset_mask=np.array([True, False]))
    e = raised(lambda: env.reset_mixed_into(**args, snapshots=[None, 3]))
    assert type(e) is TypeError and str(e) == "'int' object is not an instance of 'KorvaLiveSnapshot'"
    assert e.__notes__ == ["while processing 'snapshots'"]
    e = raised(lambda: env.reset_mixed_into(**args, snapshots="ab"))
    assert type(e) is TypeError and e.__notes__ == ["while processing 'snapshots'"]
    env.reset_mixed_into(**args, snapshots=(None, None))


# ---------------------------------------------------------------------------
# Array arguments

class Sub(np.ndarray):
    pass


def test_array_type_refusals_name_the_argument(make_env):
    env = make_env(2)
    bad = [
        ([0, 0], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
        (memoryview(bytearray(4)).cast("H"), "'memoryview' object is not an instance of 'ndarray'"),
        (np.zeros(2, np.int16), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros(2, ">u2"), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 1), np.uint16), "'ndarray' object is not an instance of 'ndarray'"),
        (np.uint16(3), "'uint16' object is not an instance of 'ndarray'"),
        (np.zeros(2, np.uint16).view(Sub)[None], "'Sub' object is not an instance of 'ndarray'"),
    ]
    for value, message in bad:
        e = raised(lambda: env.info_into(**info_arrays(2, time=value)))
        assert type(e) is TypeError and str(e) == message, value
        assert e.__notes__ == ["while processing 'time'"]
    # int64 under either format character, a subclass of ndarray
    env.extra_info_into(np.zeros((2, 0), np.longlong))
    env.extra_info_into(np.zeros((2, 0), np.int_))
    env.info_into(**info_arrays(2, time=np.zeros(2, np.uint16).view(Sub)))


def test_contiguity_rule(make_env):
    env = make_env(3)
    # 1-D: length 1 passes whatever the stride; a strided or reversed view fails
    make_env(1).info_into(**info_arrays(1, time=np.zeros(9, np.uint16)[::4][:1],
                                        coins=as_strided(np.zeros(1, np.uint8), (1,), (0,))))
    for view in (np.zeros(6, np.uint16)[::2], np.zeros(3, np.uint16)[::-1]):
        e = raised(lambda: env.info_into(**info_arrays(3, time=view)))
        assert type(e) is ValueError and str(e) == "time must be C-contiguous"
    # 4-D: a length-1 dimension may have any stride, all else must be C order
    stretched = as_strided(np.zeros((3, 84, 84), np.uint8), (3, 1, 84, 84), (84 * 84, 12345, 84, 1),
                           writeable=True)
    make_env(3, frame_stack=1).reset_into(stretched)
    assert stretched.any()
    shape = env.obs_shape()  # (3, 4, 84, 84)
    for view in (np.zeros(shape, np.uint8).transpose(0, 1, 3, 2),
                 np.zeros((3, 4, 84, 168), np.uint8)[..., ::2],
                 np.zeros(shape, np.uint8)[:, ::-1],
                 np.zeros((6, 4, 84, 84), np.uint8)[::2]):
        e = raised(lambda: env.reset_into(view))
        assert type(e) is ValueError and str(e) == "obs must be C-contiguous", view.strides


# ---------------------------------------------------------------------------
# The registry of array borrows

OVERLAP = "{} overlaps another array argument"


def region(v):
    """(lo, hi, data, stride gcd) in bytes, as the registry sees a view."""
    data = v.__array_interface__["data"][0]
    if v.size == 0:
        return data, data, data, 0
    lo = data + sum(min(0, (n - 1) * s) for n, s in zip(v.shape, v.strides) if n > 1)
    hi = data + sum(max(0, (n - 1) * s) for n, s in zip(v.shape, v.strides) if n > 1) + v.itemsize
    g = 0
    for n, s in zip(v.shape, v.strides):
        if n > 1:
            g = math.gcd(g, abs(s))
    return lo, hi, data, g


def reference_conflict(a, b):
    """The conflict rule for views of one base with element-aligned strides."""
    alo, ahi, ad, ag = region(a)
    blo, bhi, bd, bg = region(b)
    if alo == ahi or blo == bhi or ahi <= blo or bhi <= alo:
        return False
    g = math.gcd(ag, bg)
    return g == 0 or (bd - ad) % g == 0


def element_offsets(v, base):
    """Byte offsets into `base` of every element of view `v`."""
    start = v.__array_interface__["data"][0] - base.__array_interface__["data"][0]
    idx = np.indices(v.shape).reshape(len(v.shape), -1)
    return set((start + (idx * np.array(v.strides)[:, None]).sum(axis=0)).tolist())


def random_view(rng, base):
    n = base.size
    kind = rng.integers(3)
    if kind == 0:  # a slice
        step = int(rng.choice([-3, -2, -1, 1, 2, 3]))
        start = int(rng.integers(n))
        stop = int(rng.integers(-1, n + 1)) if step < 0 else int(rng.integers(start, n + 1))
        return base[start:stop if stop >= 0 else None:step]
    # a view with arbitrary element strides (kept inside the base)
    stride = int(rng.integers(-4, 5))
    length = int(rng.integers(0, 6))
    span = abs(stride) * max(length - 1, 0)
    if span >= n:
        length, span = 1, 0
    start = int(rng.integers(span, n)) if stride < 0 else int(rng.integers(0, n - span))
    return as_strided(base[start:], (length,), (stride * base.itemsize,), writeable=True)


def test_registry_conflict_rule_against_a_reference(make_env):
    """x_pos and time (both uint16 outputs) over random views of one base: the
    call is refused for time exactly when the reference rule finds a conflict,
    and always when the two share an element."""
    env = make_env(4)
    base = np.zeros(24, np.uint16)
    rng = np.random.default_rng(5)
    seen = {True: 0, False: 0}
    for _ in range(1500):
        a, b = random_view(rng, base), random_view(rng, base)
        e = raised(lambda: env.info_into(**info_arrays(4, x_pos=a, time=b)))
        refused = isinstance(e, ValueError) and str(e) == OVERLAP.format("time")
        expected = reference_conflict(a, b)
        assert refused == expected, (a.strides, b.strides, region(a), region(b), e)
        if element_offsets(a, base) & element_offsets(b, base):
            assert refused
        if refused:
            assert e.__notes__ == ["while processing 'time'"]
        seen[refused] += 1
    assert min(seen.values()) > 100  # both outcomes well represented


def test_registry_cases(make_env):
    env = make_env(4)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    words = np.zeros(4, np.uint16)
    interleaved = np.zeros(2 * ns.obs.size, np.uint8)
    shared_bytes = bytearray(8)
    cases = {
        # outputs sharing bytes through views of different element sizes
        "high bytes of another output": (dict(x_pos=words, coins=words.view(np.uint8)[1::2]), "coins"),
        "interleaved elements do not conflict": (dict(x_pos=np.zeros(8, np.uint16)[::2]), None),
        # an input under an output, in either order of conversion
        "actions inside obs": (dict(actions=ns.obs[0, 0, 0, :4]), "obs"),
        "input inside an output": (dict(actions=ns.coins), "coins"),
        "output over a strided input": (dict(actions=ns.obs.reshape(-1)[::7][:4]), "obs"),
        # a 4-D obs on the even bytes of a block, actions on its odd bytes
        "obs and actions interleaved": (dict(obs=interleaved[::2].reshape(env.obs_shape()),
                                             actions=interleaved[1::2][:4]), None),
        "same array twice": (dict(time=ns.x_pos), "time"),
        "two arrays over one bytearray": (dict(x_pos=np.frombuffer(shared_bytes, np.uint16),
                                               time=np.frombuffer(shared_bytes, np.uint16)), "time"),
    }
    for name, (overrides, refused_arg) in cases.items():
        args = {**ns.step_args(), **overrides}
        e = raised(lambda: env.step_into(**args))
        if refused_arg is None:
            assert e is None or "overlaps" not in str(e), name
        else:
            assert type(e) is ValueError and str(e) == OVERLAP.format(refused_arg), name
            assert e.__notes__ == [f"while processing '{refused_arg}'"], name
    # shared inputs may overlap each other: a mask and indices over one block
    block = np.zeros(16, np.uint8)
    block[:4] = 1
    env4 = make_env(4)
    env4.reset_masked_into(**masked_args(env4, reset_mask=block[:4].view(np.bool_),
                                         state_indices=np.full(4, -1, np.int32)))
    shared = np.full(4, -1, np.int32)
    env4.reset_masked_into(**masked_args(env4, reset_mask=shared.view(np.bool_)[:4],
                                         state_indices=shared))
    # every borrow is given back after refusals and successes
    env.step_into(**ns.step_args())
    env.step_into(**ns.step_args())


def test_read_only_output_is_refused_and_nothing_is_written(make_env):
    env = make_env(2)
    obs = np.zeros(env.obs_shape(), np.uint8)
    frozen = obs.copy()
    frozen.flags.writeable = False
    for value in (frozen, np.broadcast_to(obs[:1], obs.shape), np.frombuffer(bytes(obs.nbytes), np.uint8)
                  .reshape(obs.shape)):
        e = raised(lambda: env.reset_into(value))
        assert type(e) is ValueError and str(e) == "obs is read-only"
        assert e.__notes__ == ["while processing 'obs'"]
    assert not frozen.any()
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    kept = {k: v.copy() for k, v in ns.step_args().items()}
    ns.score.flags.writeable = False
    e = raised(lambda: env.step_into(**ns.step_args()))
    assert str(e) == "score is read-only"
    for k, v in ns.step_args().items():
        assert np.array_equal(v, kept[k]), k
    # a read-only array is a fine input
    actions = np.zeros(2, np.uint8)
    actions.flags.writeable = False
    ns.score.flags.writeable = True
    env.step_into(**{**ns.step_args(), "actions": actions})


def test_registry_is_kept_in_sys():
    import env_korvalandnes_vantra_emu  # noqa: F401 - the module is loaded
    capsule = sys._korva_binding_array_borrow_registry_v1
    assert type(capsule).__name__ == "PyCapsule"


# ---------------------------------------------------------------------------
# Calls from a second thread while one is inside a step

def busy(env):
    e = raised(lambda: env.num_envs)
    return isinstance(e, RuntimeError) and str(e) == "Already mutably borrowed"


def while_stepping(make_env, checks, attempts=5):
    """Runs checks(env, ns) from this thread while another thread is inside
    env.step_into and returns what it returned; retries when the step was not
    running from before to after the checks."""
    env = make_env(16, frame_skip=1500, num_threads=1)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    for _ in range(attempts):
        errors = []
        worker = threading.Thread(target=lambda: errors.append(raised(lambda: env.step_into(**ns.step_args()))))
        worker.start()
        deadline = time.monotonic() + 10
        while not busy(env) and worker.is_alive() and time.monotonic() < deadline:
            pass
        results = checks(env, ns) if busy(env) else None
        still_busy = busy(env)
        worker.join()
        assert errors == [None]
        if results is not None and still_busy:
            return env, ns, results
    pytest.skip("the step never outlasted the checks")


def test_borrow_flag_refusals_from_another_thread(make_env):
    expected = [(TypeError, "_ZanvoVecEnv.reset_into() missing 1 required positional argument: 'obs'"),
                (RuntimeError, "Already borrowed"), (RuntimeError, "Already borrowed"),
                (RuntimeError, "Already mutably borrowed"), (RuntimeError, "Already mutably borrowed"),
                (RuntimeError, "Already mutably borrowed")]

    def checks(env, ns):
        obs = np.zeros(ns.obs.shape, np.uint8)
        return [raised(call) for call in (
            lambda: env.reset_into(),  # parsing comes before the borrow
            lambda: env.reset_into(obs),
            lambda: env.step_into(**ns.step_args()),
            lambda: env.info_into(**info_arrays(16)),
            lambda: env.obs_shape(),
            lambda: env.grayscale)]

    env, ns, results = while_stepping(make_env, checks)
    assert [(type(e), str(e)) for e in results] == expected
    assert not any(getattr(e, "__notes__", None) for e in results)
    env.info_into(**info_arrays(16))
    env.reset_into(ns.obs)


def test_registry_borrows_span_environments(make_env):
    """While one environment's step holds its arrays, another environment is
    refused them as outputs but may read the step's input."""
    other = make_env(16)
    other_ns = alloc_step_arrays(other)
    other.reset_into(other_ns.obs)

    def checks(env, ns):
        return [raised(lambda: other.reset_into(ns.obs)),
                raised(lambda: other.info_into(**info_arrays(16, coins=ns.xscroll_lo))),
                raised(lambda: other.step_into(**{**other_ns.step_args(), "actions": ns.actions}))]

    _, _, results = while_stepping(make_env, checks)
    assert [(type(e), str(e)) for e in results[:2]] == [(ValueError, OVERLAP.format("obs")),
                                                        (ValueError, OVERLAP.format("coins"))]
    assert results[2] is None
