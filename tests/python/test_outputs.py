"""The output methods info_into, extra_info_into, ram_into and rgb_frames_into:
their checks in order with their texts, and what they copy, each against an
independent source (the step's own arrays, a Python reading of the extra-info
table, the debug reader, the colour observation pipeline)."""

import numpy as np
import pytest

from catalog_entries import REQUIRED, chunk, state_chunks
from conftest import GAME_VALUE_DTYPES, alloc_step_arrays

RIGHT, LEFT, B_RUN, A_JUMP, UP_HEAVY = 0x01, 0x02, 0x40, 0x80, 0x10
INFO_NAMES = [name for name, _ in GAME_VALUE_DTYPES]


def ram_state(pokes=(), variant=0):
    """A catalog entry whose RAM image has the bytes `pokes` ({address: byte}) set."""
    chunks = state_chunks(variant)
    ram = bytearray(chunks["RAM"])
    for address, value in dict(pokes).items():
        ram[address] = value
    chunks["RAM"] = ram
    return b"".join(chunk(tag, chunks[tag]) for tag in REQUIRED)


def raises(call, exc, message=None, note=None):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def info_arrays(n, fill=0x5A):
    return {name: np.full(n, fill, dtype) for name, dtype in GAME_VALUE_DTYPES}


# -- info_into --------------------------------------------------------------

def test_info_into_checks_in_order_and_write_nothing(make_env):
    env = make_env(4)
    rev = lambda dtype: np.zeros(4, dtype)[::-1]
    cases = [
        (dict(x_pos=[0] * 4), TypeError, "'list' object is not an instance of 'ndarray'", "x_pos"),
        (dict(score=None), TypeError, "'None' is not an instance of 'ndarray'", "score"),
        (dict(level_hi=np.zeros(4, np.int32)), TypeError, "'ndarray' object is not an instance of 'ndarray'",
         "level_hi"),
        (dict(coins=np.zeros((4, 1), np.uint8)), TypeError, None, "coins"),
        # lengths, in signature order, before any contiguity
        (dict(x_pos=rev(np.uint16), coins=np.zeros(3, np.uint8)), ValueError, "coins length must be 4, got 3", None),
        (dict(time=np.zeros(5, np.uint16), xscroll_lo=np.zeros(0, np.uint8)), ValueError,
         "time length must be 4, got 5", None),
        # then contiguity, in signature order
        (dict(lives=rev(np.int16), scrolling=rev(np.int16)), ValueError, "lives must be C-contiguous", None),
        (dict(xscroll_lo=np.zeros(8, np.uint8)[::2]), ValueError, "xscroll_lo must be C-contiguous", None),
    ]
    for name, dtype in GAME_VALUE_DTYPES:
        cases.append((dict({name: rev(dtype)}), ValueError, f"{name} must be C-contiguous", None))
    for overrides, exc, message, note in cases:
        arrays = info_arrays(4)
        args = {**arrays, **overrides}
        raises(lambda: env.info_into(**args), exc, message, note)
        for name in INFO_NAMES:
            assert (arrays[name] == 0x5A).all(), (overrides, name)

    # one array given twice, a read-only output: refused before anything is written
    arrays = info_arrays(4)
    raises(lambda: env.info_into(**{**arrays, "time": arrays["x_pos"]}), ValueError, note="time")
    frozen = np.zeros(4, np.int16)
    frozen.flags.writeable = False
    raises(lambda: env.info_into(**{**arrays, "lives": frozen}), ValueError, note="lives")
    assert all((a == 0x5A).all() for a in arrays.values())
    # parsing
    raises(lambda: env.info_into(arrays["x_pos"]), TypeError,
           "_ZanvoVecEnv.info_into() missing 9 required positional arguments: 'coins', 'level_hi', 'level_lo', "
           "'lives', 'score', 'scrolling', 'time', 'xscroll_hi', and 'xscroll_lo'")
    # a length-1 array with any stride is contiguous
    one = make_env(1)
    one.info_into(**{name: np.zeros(3, dtype)[::2][:1] for name, dtype in GAME_VALUE_DTYPES})


@pytest.mark.parametrize("num_threads", [1, 3])
def test_info_into_reports_what_the_last_step_wrote(make_env, num_threads):
    env = make_env(6, seed=11, sticky_action_prob=0.25, num_threads=num_threads)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    rng = np.random.default_rng(5)
    for k in range(12):
        ns.actions[:] = rng.choice([0, RIGHT, RIGHT | B_RUN, LEFT, A_JUMP | RIGHT], size=6)
        env.step_into(**ns.step_args())
        out = info_arrays(6)
        env.info_into(**out)
        for name in INFO_NAMES:
            np.testing.assert_array_equal(out[name], getattr(ns, name), err_msg=f"step {k} {name}")
    assert ns.x_pos.any() and ns.time.any()


# -- extra_info_into --------------------------------------------------------

def s8(b):
    return b - 256 if b >= 128 else b


def below(b, limit):
    return b if b < limit else -1


def direction(b):
    return {1: 1, 2: -1}.get(b, 0)


def extra_info_reference(ram, ids):
    """One row of the extra-info variables `ids`, read from `ram` by the table."""
    r = [int(b) for b in ram]
    single = {
        0: r[0x0760], 1: below(r[0x074E], 4), 2: r[0x00B5] * 256 + r[0x00CE], 3: r[0x03B8],
        4: below(r[0x001D], 4), 5: below(r[0x0756], 3), 6: int(r[0x0754] == 0), 7: s8(r[0x0057]),
        8: s8(r[0x009F]), 9: direction(r[0x0033]), 10: int(r[0x0714] != 0), 11: int(r[0x0704] != 0),
        12: r[0x079E], 13: r[0x079F], 14: below(r[0x0770], 4), 15: below(r[0x000E], 13),
        23: r[0x0750], 24: int(r[0x0745] != 0), 25: r[0x06D9], 26: r[0x06DA],
    }
    row = []
    for id_ in ids:
        if id_ in single:
            row.append(single[id_])
            continue
        for i in range(6):
            active = r[0x000F + i] != 0
            row.append({
                16: int(active),
                17: r[0x0016 + i] if active else -1,
                18: r[0x006E + i] * 256 + r[0x0087 + i] if active else -1,
                19: r[0x00B6 + i] * 256 + r[0x00CF + i] if active else -1,
                20: s8(r[0x0058 + i]) if active else 0,
                21: s8(r[0x00A0 + i]) if active else 0,
                22: direction(r[0x0046 + i]) if active else 0,
            }[id_])
    return row


# RAM bytes that give each variable a value off its plain path: signed bytes
# below 0, enumeration bytes out of range, enemy slots active and inactive.
EXTRA_POKES = {0x0760: 5, 0x074E: 7, 0x03B8: 9, 0x001D: 2, 0x0756: 3, 0x0754: 0, 0x0057: 0xF0, 0x009F: 0x85,
               0x0033: 2, 0x0714: 1, 0x0770: 9, 0x000E: 13, 0x0750: 0x44, 0x0745: 1, 0x06D9: 7, 0x06DA: 200}
for _i in range(6):
    EXTRA_POKES.update({0x0F + _i: _i % 2, 0x16 + _i: 0x10 + _i, 0x6E + _i: _i, 0xB6 + _i: 1, 0x58 + _i: 0xFE,
                        0xA0 + _i: 3, 0x46 + _i: (1, 2, 0)[_i % 3]})


def test_extra_info_into_columns_follow_the_table(make_env):
    ids = [16, 2, 7, 26, 0, 22, 1, 9, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24, 25]
    catalog = [ram_state(EXTRA_POKES, 0), ram_state({0x0057: 0x7F, 0x0033: 1, 0x0F: 1, 0x12: 1}, 1)]
    rows = {}
    for threads in (1, 4):
        env = make_env(6, state_catalog_data=catalog, extra_info_ids=bytes(ids), num_threads=threads)
        assert env.extra_info_shape() == (6, 62)
        ns = alloc_step_arrays(env)
        env.reset_masked_into(ns.obs, np.ones(6, np.bool_), np.array([0, 1, 0, 1, 1, 0], np.int32), [None] * 6)
        ram = np.zeros((6, 2048), np.uint8)
        out = np.full((6, 62), 12345, np.int64)
        for k in range(3):
            env.ram_into(ram)
            env.extra_info_into(out)
            for lane in range(6):
                assert out[lane].tolist() == extra_info_reference(ram[lane], ids), (threads, k, lane)
            rows.setdefault(k, out.copy())
            np.testing.assert_array_equal(out, rows[k])  # the pool's rows equal the serial ones
            ns.actions[:] = RIGHT
            env.step_into(**ns.step_args())
    # the poked bytes reached the off-path values
    column, at = {}, 0
    for id_ in ids:
        column[id_] = at
        at += 6 if 16 <= id_ <= 22 else 1
    row = rows[0][0]
    assert (row[column[7]], row[column[1]], row[column[15]]) == (-16, -1, -1)  # s8, enumerations out of range
    assert set(row[column[16]:column[16] + 6].tolist()) == {0, 1}  # enemy slots active and inactive
    assert -1 in row[column[17]:column[17] + 6].tolist()


def test_extra_info_into_checks(make_env):
    env = make_env(3, extra_info_ids=bytes([2, 16]))
    out = np.full((3, 7), 9, np.int64)
    raises(lambda: env.extra_info_into(np.zeros((3, 6), np.int64)), ValueError,
           "extra info output shape must be (3, 7), got [3, 6]")
    raises(lambda: env.extra_info_into(np.zeros((4, 7), np.int64)), ValueError,
           "extra info output shape must be (3, 7), got [4, 7]")
    raises(lambda: env.extra_info_into(np.zeros((7, 3), np.int64).T), ValueError,
           "extra info output must be C-contiguous")
    raises(lambda: env.extra_info_into(np.zeros((3, 7), np.int32)), TypeError, None, "output")
    raises(lambda: env.extra_info_into(np.zeros(21, np.int64)), TypeError, None, "output")
    raises(lambda: env.extra_info_into(output=out[::-1]), ValueError, "extra info output must be C-contiguous")
    assert (out == 9).all()
    env.extra_info_into(output=out)
    assert not (out == 9).any()

    # no ids: width 0, an empty (n, 0) output is accepted and nothing is written
    plain = make_env(3)
    plain.extra_info_into(np.zeros((3, 0), np.int64))
    raises(lambda: plain.extra_info_into(np.zeros((3, 1), np.int64)), ValueError,
           "extra info output shape must be (3, 0), got [3, 1]")


# -- ram_into ---------------------------------------------------------------

def test_ram_into_equals_the_debug_reader_of_every_lane(make_env):
    env = make_env(5, seed=2)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    ram = np.zeros((5, 2048), np.uint8)
    for k in range(4):
        ns.actions[:] = [0, RIGHT, LEFT, RIGHT | B_RUN, A_JUMP][k:] + [0, RIGHT, LEFT, RIGHT | B_RUN, A_JUMP][:k]
        env.step_into(**ns.step_args())
        env.ram_into(output=ram)
        for lane in range(5):
            assert ram[lane].tobytes() == env._debug_ram(lane), (k, lane)
    assert len({ram[lane].tobytes() for lane in range(5)}) > 1


def test_ram_into_checks(make_env):
    env = make_env(2)
    raises(lambda: env.ram_into(np.zeros((2, 2047), np.uint8)), ValueError,
           "RAM output shape must be (2, 2048), got [2, 2047]")
    raises(lambda: env.ram_into(np.zeros((2048, 2), np.uint8).T), ValueError, "RAM output must be C-contiguous")
    raises(lambda: env.ram_into(np.zeros((2, 4096), np.uint8)[:, ::2]), ValueError, "RAM output must be C-contiguous")
    raises(lambda: env.ram_into(np.zeros((2, 2048), np.int8)), TypeError, None, "output")
    raises(lambda: env.ram_into(np.zeros((2, 2048), np.uint8)[None]), TypeError, None, "output")
    # a length-1 dimension may have any stride
    one = make_env(1)
    out = np.zeros((3, 2048), np.uint8)[::2][:1]
    one.ram_into(out)
    assert out[0].tobytes() == one._debug_ram(0)


# -- rgb_frames_into --------------------------------------------------------

def colour_env(make_env, n, **kwargs):
    """An environment whose observation is exactly the planar RGB visible frame."""
    return make_env(n, grayscale=False, frame_stack=1, resize_width=240, resize_height=224, **kwargs)


def test_rgb_frames_into_interleaves_the_current_frame(make_env):
    env = colour_env(make_env, 3, seed=4)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    frames = np.zeros(env.rgb_frame_shape(), np.uint8)
    assert frames.shape == (3, 224, 240, 3)
    # right after the reset (the first call turns capture on and draws every lane)
    env.rgb_frames_into(frames)
    np.testing.assert_array_equal(frames, ns.obs.transpose(0, 2, 3, 1))
    again = np.zeros_like(frames)
    env.rgb_frames_into(frames=again)
    np.testing.assert_array_equal(again, frames)
    # after steps: each lane's last frame
    for k in range(5):
        ns.actions[:] = [RIGHT, RIGHT | B_RUN, UP_HEAVY][k % 3]
        env.step_into(**ns.step_args())
        env.rgb_frames_into(frames)
        np.testing.assert_array_equal(frames, ns.obs.transpose(0, 2, 3, 1), err_msg=f"step {k}")
    assert len(np.unique(frames.reshape(-1, 3), axis=0)) > 2


def test_rgb_frames_into_right_after_construction(make_env):
    env = colour_env(make_env, 2)
    frames = np.zeros((2, 224, 240, 3), np.uint8)
    env.rgb_frames_into(frames)
    start = np.zeros(env.obs_shape(), np.uint8)
    make_env(2, grayscale=False, frame_stack=1, resize_width=240, resize_height=224).reset_into(start)
    np.testing.assert_array_equal(frames, start.transpose(0, 2, 3, 1))


def test_rgb_frames_into_checks_and_a_refused_first_call(make_env):
    env = colour_env(make_env, 2)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    frames = np.full((2, 224, 240, 3), 7, np.uint8)
    raises(lambda: env.rgb_frames_into(np.zeros((2, 224, 240, 4), np.uint8)), ValueError,
           "frames shape must be (2, 224, 240, 3), got [2, 224, 240, 4]")
    raises(lambda: env.rgb_frames_into(np.zeros((2, 3, 224, 240), np.uint8)), ValueError,
           "frames shape must be (2, 224, 240, 3), got [2, 3, 224, 240]")
    raises(lambda: env.rgb_frames_into(np.zeros((2, 240, 224, 3), np.uint8).transpose(0, 2, 1, 3)), ValueError,
           "frames must be C-contiguous")
    raises(lambda: env.rgb_frames_into(frames[::-1]), ValueError, "frames must be C-contiguous")
    raises(lambda: env.rgb_frames_into(np.zeros((2, 224, 240, 3), np.uint16)), TypeError, None, "frames")
    raises(lambda: env.rgb_frames_into(np.zeros((2, 224, 720), np.uint8)), TypeError, None, "frames")
    assert (frames == 7).all()
    # the first valid call after refusals still does the set-up
    env.step_into(**ns.step_args())
    env.rgb_frames_into(frames)
    np.testing.assert_array_equal(frames, ns.obs.transpose(0, 2, 3, 1))


def test_split_rule_re_render(make_env):
    # $071A = 1 and $071C = 0x2B before and after the step: the captured frame
    # is drawn again without the scanline-32 split rule; the observation keeps
    # the rule. With backdrop 0x22 and scroll 299 the rule changes picture row
    # 32 (visible row 24) left of the split point, and only that row.
    state = ram_state({0x071A: 1, 0x071C: 0x2B}, variant=0x22)
    env = colour_env(make_env, 2, state_catalog_data=[state])
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    frames = np.zeros((2, 224, 240, 3), np.uint8)
    env.rgb_frames_into(frames)  # drawn by a reset: the rule applies
    np.testing.assert_array_equal(frames, ns.obs.transpose(0, 2, 3, 1))
    for _ in range(2):
        env.step_into(**ns.step_args())
        ram = env._debug_ram(0)
        assert (ram[0x071A], ram[0x071C]) == (1, 0x2B)
        env.rgb_frames_into(frames)
        differs = (frames != ns.obs.transpose(0, 2, 3, 1)).any(axis=(0, 2, 3))
        assert np.nonzero(differs)[0].tolist() == [24]
