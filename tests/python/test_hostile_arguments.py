"""Arguments outside what a well-meaning caller passes: sizes whose products
pass the largest array size, arrays whose elements NumPy cannot export,
objects that claim a type they are not, arrays with huge strides and keyword
names that cannot be encoded. Each is refused with the usual error, and the
refusal changes nothing."""

import json
import os

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from conftest import GAME_VALUE_DTYPES, alloc_step_arrays, assert_twins_step_alike, raised, run_child

MAX = 2**63 - 1  # the largest size of one array; 7 * 7 * 73 * 127 * 337 * 92737 * 649657
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# ---------------------------------------------------------------------------
# Sizes derived from the constructor's arguments

def lane_text(stack, planes, h, w):
    return (f"frame_stack ({stack}) x {planes} plane{'s' if planes > 1 else ''} x "
            f"resize_height ({h}) x resize_width ({w})")


def too_large(what, factors):
    return f"{what} of {factors} bytes does not fit in an array (at most {MAX} bytes)"


GRAY_AT = MAX // 49                 # 49 divides MAX: exactly at the limit
RGB_AT = MAX // (3 * 49)            # the largest stack that fits
WIDE_AT = MAX // (7 * 73 * 127)     # 7 lanes of frame_stack x 73 x 127: exactly at the limit
WIDE_RGB_AT = MAX // (7 * 3 * 73 * 127)
LANES_RGB_AT = MAX // (224 * 240 * 3)  # lanes whose colour frames fill the largest array

# (constructor arguments, expected): "built" with the observation shape, or
# the ValueError text of a refusal.
SIZE_CASES = [
    (dict(num_envs=1, frame_stack=GRAY_AT, resize_width=7, resize_height=7), ("built", (1, GRAY_AT, 7, 7))),
    (dict(num_envs=1, frame_stack=GRAY_AT + 1, resize_width=7, resize_height=7),
     too_large("one lane's observation", lane_text(GRAY_AT + 1, 1, 7, 7))),
    (dict(num_envs=1, frame_stack=RGB_AT, grayscale=False, resize_width=7, resize_height=7),
     ("built", (1, 3 * RGB_AT, 7, 7))),
    (dict(num_envs=1, frame_stack=RGB_AT + 1, grayscale=False, resize_width=7, resize_height=7),
     too_large("one lane's observation", lane_text(RGB_AT + 1, 3, 7, 7))),
    # the product that used to wrap to a lane of 2 x 84 x 84 bytes
    (dict(num_envs=1, frame_stack=(2**64 + 2) // 3, grayscale=False),
     too_large("one lane's observation", lane_text((2**64 + 2) // 3, 3, 84, 84))),
    (dict(num_envs=1, frame_stack=2**40, resize_width=2**12, resize_height=2**11),
     too_large("one lane's observation", lane_text(2**40, 1, 2**11, 2**12))),
    (dict(num_envs=7, frame_stack=WIDE_AT, resize_width=127, resize_height=73), ("built", (7, WIDE_AT, 73, 127))),
    (dict(num_envs=8, frame_stack=WIDE_AT, resize_width=127, resize_height=73),
     too_large("the observation array", "num_envs (8) x " + lane_text(WIDE_AT, 1, 73, 127))),
    (dict(num_envs=7, frame_stack=WIDE_RGB_AT, grayscale=False, resize_width=127, resize_height=73),
     ("built", (7, 3 * WIDE_RGB_AT, 73, 127))),
    (dict(num_envs=8, frame_stack=WIDE_RGB_AT, grayscale=False, resize_width=127, resize_height=73),
     too_large("the observation array", "num_envs (8) x " + lane_text(WIDE_RGB_AT, 3, 73, 127))),
    (dict(num_envs=LANES_RGB_AT + 1),
     too_large("the colour frame array", f"num_envs ({LANES_RGB_AT + 1}) x 224 x 240 x 3")),
    (dict(num_envs=2**64 - 1, frame_stack=2**64 - 1),
     too_large("one lane's observation", lane_text(2**64 - 1, 1, 84, 84))),
]
REFUSED = [(kwargs, expected) for kwargs, expected in SIZE_CASES if isinstance(expected, str)]


def size_outcome(rom, kwargs):
    import env_korvalandnes_vantra_emu as emu
    try:
        env = emu._ZanvoVecEnv(rom, **kwargs)
    except ValueError as e:
        return str(e)
    return ("built", env.obs_shape())


def test_sizes_at_and_past_the_largest_array(testgame_path):
    for kwargs, expected in SIZE_CASES:
        assert size_outcome(testgame_path, kwargs) == expected, kwargs
    # The shape checks see the true sizes: a small array is refused, no step runs.
    import env_korvalandnes_vantra_emu as emu
    env = emu._ZanvoVecEnv(testgame_path, 1, frame_stack=GRAY_AT, resize_width=7, resize_height=7)
    e = raised(lambda: env.reset_into(np.zeros((1, 2, 7, 7), np.uint8)))
    assert type(e) is ValueError and str(e) == f"obs shape must be (1, {GRAY_AT}, 7, 7), got [1, 2, 7, 7]"


def test_refused_sizes_in_a_subprocess(testgame_path):
    """The refusals again in a fresh interpreter, so a crash shows as a failure."""
    out = run_child(f"""
        import json
        import env_korvalandnes_vantra_emu as emu
        for kwargs in json.loads({json.dumps([k for k, _ in REFUSED])!r}):
            try:
                emu._ZanvoVecEnv({testgame_path!r}, **kwargs)
                print(json.dumps("built"))
            except ValueError as e:
                print(json.dumps(str(e)))
    """)
    assert [json.loads(line) for line in out.splitlines()] == [m for _, m in REFUSED]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer ends the process on an allocation it cannot serve")
def test_lanes_that_fit_the_size_checks_but_not_memory(testgame_path):
    import env_korvalandnes_vantra_emu as emu
    e = raised(lambda: emu._ZanvoVecEnv(testgame_path, LANES_RGB_AT))
    assert type(e) is MemoryError


# ---------------------------------------------------------------------------
# Every array argument of every method

def method_arrays(env):
    """{method: (call, {argument: good array})}: every array argument of every
    method that takes arrays, with arrays that pass."""
    n = env.num_envs
    ns = alloc_step_arrays(env)
    obs = lambda: np.zeros(env.obs_shape(), np.uint8)  # noqa: E731
    info = lambda: {name: np.zeros(n, dtype) for name, dtype in GAME_VALUE_DTYPES}  # noqa: E731
    reset = lambda: dict(obs=obs(), reset_mask=np.ones(n, np.bool_),  # noqa: E731
                         state_indices=np.full(n, -1, np.int32))
    return {
        "step_into": (lambda a: env.step_into(**a), ns.step_args()),
        "reset_into": (lambda a: env.reset_into(**a), dict(obs=obs())),
        "reset_masked_into": (lambda a: env.reset_masked_into(**a, seeds=[None] * n), reset()),
        "reset_mixed_into": (lambda a: env.reset_mixed_into(**a, seeds=[None] * n, snapshots=[None] * n), reset()),
        "capture_snapshots": (lambda a: env.capture_snapshots(**a),
                              dict(obs=obs(), capture_mask=np.ones(n, np.bool_))),
        "info_into": (lambda a: env.info_into(**a), info()),
        "extra_info_into": (lambda a: env.extra_info_into(**a),
                            dict(output=np.zeros(env.extra_info_shape(), np.int64))),
        "ram_into": (lambda a: env.ram_into(**a), dict(output=np.zeros(env.ram_shape(), np.uint8))),
        "rgb_frames_into": (lambda a: env.rgb_frames_into(**a), dict(frames=np.zeros(env.rgb_frame_shape(), np.uint8))),
    }


UNEXPORTABLE = ["M8[s]", "m8[ns]", object, "U2", "V2", np.float16, np.complex64, [("a", np.uint8)]]


def test_every_other_element_type_is_a_type_error(make_env):
    env, twin = make_env(2, seed=9, extra_info_ids=bytes([0, 1])), make_env(2, seed=9, extra_info_ids=bytes([0, 1]))
    for method, (call, good) in method_arrays(env).items():
        for a in good.values():
            a.view(np.uint8)[...] = 1 if a.dtype == np.bool_ else 7
        kept = {name: a.copy() for name, a in good.items()}
        for name, a in good.items():
            for dtype in UNEXPORTABLE:
                bad = np.zeros(a.shape, dtype)
                e = raised(lambda: call({**good, name: bad}))
                assert type(e) is TypeError, (method, name, dtype, e)
                assert str(e) == "'ndarray' object is not an instance of 'ndarray'", (method, name, dtype)
                assert e.__notes__ == [f"while processing '{name}'"], (method, name, dtype)
        for name, a in good.items():
            assert np.array_equal(a, kept[name]), (method, name)
    assert_twins_step_alike(env, twin)


# ---------------------------------------------------------------------------
# Impostors

class ClaimsArray(bytearray):
    """Writable bytes that claim to be a NumPy array."""
    __class__ = property(lambda self: np.ndarray)


class NoBase(np.ndarray):
    base = None


def impostors(emu):
    class ClaimsHandle:
        __class__ = property(lambda self: emu.KorvaLiveSnapshot)

    class ClaimsHandleOnce:
        """Claims to be a handle the first time it is asked, then not."""
        asked = 0

        @property
        def __class__(self):
            type(self).asked += 1
            return emu.KorvaLiveSnapshot if type(self).asked == 1 else object

    return ClaimsHandle, ClaimsHandleOnce


def twins_with_filled_arrays(make_env, seed, fill):
    """Two like environments after reset_into, and step arrays for the first
    whose every byte is `fill`."""
    env, twin = make_env(2, seed=seed), make_env(2, seed=seed)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    twin.reset_into(np.zeros(twin.obs_shape(), np.uint8))
    for a in ns.step_args().values():
        a.view(np.uint8)[...] = fill
    return env, twin, ns


def assert_refused_with_note(call, kind, message, arg, ns):
    """`call` raises `kind` with `message` and the note naming `arg`, and leaves
    the step arrays in `ns` as they were."""
    kept = {name: a.copy() for name, a in ns.step_args().items()}
    e = raised(call)
    assert type(e) is kind and str(e) == message, (message, e)
    assert e.__notes__ == [f"while processing '{arg}'"], message
    for name, a in ns.step_args().items():
        assert np.array_equal(a, kept[name]), (message, name)


def test_impostors_are_refused_and_change_nothing(make_env):
    import env_korvalandnes_vantra_emu as emu
    ClaimsHandle, ClaimsHandleOnce = impostors(emu)
    assert isinstance(ClaimsHandle(), emu.KorvaLiveSnapshot)  # what the interpreter's own test believes
    assert isinstance(ClaimsArray(2), np.ndarray)
    env, twin, ns = twins_with_filled_arrays(make_env, seed=3, fill=5)
    n = env.num_envs
    mask, indices = np.ones(n, np.bool_), np.full(n, -1, np.int32)
    shared = np.zeros(4, np.uint16).view(NoBase)
    not_handle = "object is not an instance of 'KorvaLiveSnapshot'"
    cases = [
        (lambda: env.reset_mixed_into(ns.obs, mask, indices, [None] * n, [ClaimsHandle(), None]),
         TypeError, f"'{ClaimsHandle.__qualname__}' " + not_handle, "snapshots"),
        (lambda: env.reset_mixed_into(ns.obs, mask, indices, [None] * n, [None, ClaimsHandleOnce()]),
         TypeError, f"'{ClaimsHandleOnce.__qualname__}' " + not_handle, "snapshots"),
        (lambda: env.step_into(**{**ns.step_args(), "actions": ClaimsArray(n)}),
         TypeError, "'ClaimsArray' object is not an instance of 'ndarray'", "actions"),
        (lambda: env.step_into(**{**ns.step_args(), "coins": ClaimsArray(n)}),
         TypeError, "'ClaimsArray' object is not an instance of 'ndarray'", "coins"),
        (lambda: env.info_into(**{**ns.info_args(), "x_pos": shared[:2], "time": shared[:2]}),
         ValueError, "time overlaps another array argument", "time"),
        (lambda: env.info_into(**{**ns.info_args(), "x_pos": shared[1:3], "time": shared[::2]}),
         ValueError, "time overlaps another array argument", "time"),
    ]
    for call, kind, message, arg in cases:
        assert_refused_with_note(call, kind, message, arg, ns)
    assert_twins_step_alike(env, twin)


def test_huge_strides_are_refused_as_not_contiguous(make_env):
    env = make_env(2)
    ns = alloc_step_arrays(env)
    base = np.zeros(16, np.uint8)
    cases = [
        (as_strided(base, shape=(2,), strides=(2**63 - 1,)), "actions"),  # one extent at the limit: not contiguous
        (as_strided(base, shape=(3,), strides=(2**62,)), "actions"),       # (3 - 1) x 2^62 passes the limit
        (as_strided(base, shape=(3,), strides=(-(2**62),)), "actions"),
        (as_strided(base, shape=(2, 1, 2, 2), strides=(2**62, 1, 2**62, 1)), "obs"),  # spans that add past it
    ]
    for array, arg in cases:
        e = raised(lambda: env.step_into(**{**ns.step_args(), arg: array}))
        assert type(e) is ValueError and str(e) == f"{arg} must be C-contiguous", (arg, array.strides, e)
    # No bytes at all: the strides do not matter and the shape check answers.
    empty = as_strided(base, shape=(0, 2048), strides=(2**62, 2**62))
    e = raised(lambda: env.ram_into(empty))
    assert type(e) is ValueError and str(e) == "RAM output shape must be (2, 2048), got [0, 2048]", e


def test_keyword_names_that_cannot_be_encoded(make_env, testgame_path):
    import env_korvalandnes_vantra_emu as emu
    env = make_env(1)
    cases = [
        (lambda: env.seed(**{"s\udc80": 1}), "_ZanvoVecEnv.seed() got an unexpected keyword argument 's\udc80'"),
        (lambda: emu._ZanvoVecEnv(testgame_path, 1, **{"\udcff": 1}),
         "_ZanvoVecEnv.__new__() got an unexpected keyword argument '\udcff'"),
    ]
    for call, message in cases:
        e = raised(call)
        assert type(e) is TypeError and str(e) == message


# ---------------------------------------------------------------------------
# Misaligned arrays

def misaligned(a, offset):
    """A writable view with a's shape, dtype and contents whose data pointer is
    `offset` bytes past an aligned address, and an aligned view into the same
    buffer."""
    buf = np.zeros(a.nbytes + 2 * a.itemsize, np.uint8)
    shift = (-buf.ctypes.data) % a.itemsize  # the first aligned byte
    view = lambda at: buf[at:at + a.nbytes].view(a.dtype).reshape(a.shape)  # noqa: E731
    bad, good = view(shift + offset), view(shift + a.itemsize)
    bad[...] = a
    return bad, good


def test_misaligned_arrays_are_refused(make_env):
    env, twin = make_env(2, seed=6, extra_info_ids=bytes([0, 1])), make_env(2, seed=6, extra_info_ids=bytes([0, 1]))
    twin_arrays = method_arrays(twin)
    checked = []
    for method, (call, good) in method_arrays(env).items():
        twin_call, twin_good = twin_arrays[method]
        for name, a in good.items():
            if a.itemsize == 1:
                continue
            for offset in (1, 2) if a.itemsize >= 4 else (1,):
                bad, aligned = misaligned(a, offset)
                assert not bad.flags.aligned and aligned.flags.aligned
                bad[...] = 3
                kept = {n: x.copy() for n, x in good.items()}
                e = raised(lambda: call({**good, name: bad}))
                assert type(e) is ValueError and str(e) == f"{name} must be aligned", (method, name, offset, e)
                assert not hasattr(e, "__notes__"), (method, name)
                assert np.all(bad == 3), (method, name, offset)
                for n, x in good.items():
                    assert np.array_equal(x, kept[n]), (method, name, n)
            # An aligned view into the same buffer passes and gets what the
            # twin's own array gets.
            aligned[...] = a
            mine = {**good, name: aligned}
            assert raised(lambda: call(mine)) is None, (method, name)
            assert raised(lambda: twin_call(twin_good)) is None, (method, name)
            for n, x in twin_good.items():
                assert np.array_equal(mine[n], x), (method, name, n)
            checked.append(f"{method}.{name}")
    assert checked == [
        "step_into.rewards", "step_into.x_pos", "step_into.level_hi", "step_into.level_lo", "step_into.lives",
        "step_into.score", "step_into.scrolling", "step_into.time",
        "reset_masked_into.state_indices", "reset_mixed_into.state_indices",
        "info_into.x_pos", "info_into.level_hi", "info_into.level_lo", "info_into.lives", "info_into.score",
        "info_into.scrolling", "info_into.time", "extra_info_into.output"]
    assert_twins_step_alike(env, twin)


# ---------------------------------------------------------------------------
# Long chains of views

def chained(a, rounds):
    """A view of a's memory `rounds` rounds of array -> memoryview -> array deep."""
    for _ in range(rounds):
        a = np.asarray(memoryview(a))
    return a


class EndlessBase:
    """Exports an array's memory; its base is always a new object like itself."""

    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__

    @property
    def base(self):
        return EndlessBase(self.array)


def test_the_overlap_rule_follows_the_whole_chain_of_views(make_env):
    env, twin, ns = twins_with_filled_arrays(make_env, seed=8, fill=1)
    flat_obs = ns.obs.reshape(-1)
    cases = []
    for rounds in (1, 32, 33, 40, 300):
        # write-write: truncated is terminated's memory
        cases.append(({"truncated": chained(ns.terminated, rounds)}, "truncated overlaps another array argument",
                      "truncated"))
        # read-write: actions lie in the observation array, which is written later
        cases.append(({"actions": chained(flat_obs[5:7], rounds)}, "obs overlaps another array argument", "obs"))
    cases.append(({"actions": np.asarray(EndlessBase(np.zeros(2, np.uint8)))},
                  "actions has a chain of bases that does not end", "actions"))
    for change, message, arg in cases:
        assert_refused_with_note(lambda: env.step_into(**{**ns.step_args(), **change}), ValueError, message, arg, ns)
    assert_twins_step_alike(env, twin)
