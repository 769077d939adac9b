"""Portable snapshots: bytes written in one process restore a lane in another
that then runs exactly like the first; every refusal of the decoder in its
order; the payloads conversion; and fuzzed payloads, which may only be
refused with ValueError/TypeError or decode into a lane that steps."""

import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from catalog_entries import catalog_entry
from conftest import GAME_VALUE_DTYPES, MODULE_DIR, alloc_step_arrays

RIGHT, B_RUN, A_JUMP, LEFT = 0x01, 0x40, 0x80, 0x02
OBS_LEN = 4 * 84 * 84
MACHINE = 29 + OBS_LEN  # offset of the machine record in a default payload
CORE = MACHINE + 9      # offset of the core record


def raises(call, exc, message=None, note=None):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def capture_bytes(env, obs, lane):
    mask = np.zeros(env.num_envs, np.bool_)
    mask[lane] = True
    return env.capture_snapshots(obs, mask)[lane].to_bytes()


def restore(env, obs, lane, handle):
    n = env.num_envs
    mask = np.zeros(n, np.bool_)
    mask[lane] = True
    snapshots = [None] * n
    snapshots[lane] = handle
    env.reset_mixed_into(obs, mask, np.full(n, -1, np.int32), [None] * n, snapshots)


def patched(payload, offset, data):
    return payload[:offset] + bytes(data) + payload[offset + len(data):]


# The second process: the same environment, the lane decoded from the bytes
# and restored into lane `lane`, then the actions; prints the lane's outputs.
CONTINUATION = textwrap.dedent("""
    import json, sys
    import numpy as np
    module_dir, rom, payload_path, lane, actions, dtypes = sys.argv[1:]
    sys.path.insert(0, module_dir)
    import env_korvalandnes_vantra_emu as emu
    lane, n = int(lane), 4
    env = emu._ZanvoVecEnv(rom, n, seed=77, sticky_action_prob=0.3)
    values = {name: np.zeros(n, np.dtype(dtype)) for name, dtype in json.loads(dtypes)}
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    payloads = [None] * n
    payloads[lane] = open(payload_path, "rb").read()
    snapshots = env.decode_snapshots(payloads)
    mask = np.zeros(n, np.bool_)
    mask[lane] = True
    env.reset_mixed_into(obs, mask, np.full(n, -1, np.int32), [None] * n, snapshots)
    arrays = dict(actions=np.zeros(n, np.uint8), obs=obs, rewards=np.zeros(n, np.float32),
                  terminated=np.zeros(n, np.bool_), truncated=np.zeros(n, np.bool_), **values)
    out = [obs[lane].tobytes().hex()]
    for a in json.loads(actions):
        arrays["actions"][:] = a
        env.step_into(**arrays)
        out.append([obs[lane].tobytes().hex(), float(arrays["rewards"][lane]), bool(arrays["terminated"][lane])]
                   + [int(v[lane]) for v in values.values()])
    print(json.dumps(out))
""")
DTYPES = json.dumps([(name, np.dtype(dtype).name) for name, dtype in GAME_VALUE_DTYPES])


def test_bytes_restore_in_another_process(make_env, testgame_path, tmp_path):
    env = make_env(4, seed=77, sticky_action_prob=0.3)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    rng = np.random.default_rng(8)
    for _ in range(5):
        ns.actions[:] = rng.choice([0, RIGHT, RIGHT | B_RUN, A_JUMP], size=4)
        env.step_into(**ns.step_args())
    payload = capture_bytes(env, ns.obs, 2)
    expected = [ns.obs[2].tobytes().hex()]
    actions = [int(a) for a in rng.choice([0, RIGHT, RIGHT | B_RUN, A_JUMP | RIGHT, LEFT], size=10)]
    for a in actions:
        ns.actions[:] = a
        env.step_into(**ns.step_args())
        expected.append([ns.obs[2].tobytes().hex(), float(ns.rewards[2]), bool(ns.terminated[2])]
                        + [int(getattr(ns, name)[2]) for name, _ in GAME_VALUE_DTYPES])
    path = tmp_path / "lane.bin"
    path.write_bytes(payload)
    # restored into lane 1 of the other process
    done = subprocess.run([sys.executable, "-c", CONTINUATION, str(MODULE_DIR), testgame_path, str(path), "1",
                           json.dumps(actions), DTYPES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == expected


def test_round_trip_and_positions(make_env):
    env = make_env(3, seed=4)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    ns.actions[:] = RIGHT
    for _ in range(3):
        env.step_into(**ns.step_args())
    captured = env.capture_snapshots(ns.obs, np.ones(3, np.bool_))
    payloads = [h.to_bytes() for h in captured]
    assert len(payloads[0]) == OBS_LEN + 4487 and payloads[0][MACHINE:MACHINE + 8] == b"NROMGM2\0"
    assert payloads[0][:8] == b"KVLVEC2\0" and payloads[0][CORE:CORE + 8] == b"NROMST2\0"
    # every carried field comes back, also at another position of the list
    decoded = env.decode_snapshots([payloads[2], bytearray(payloads[0]), list(payloads[1])])
    assert [h.to_bytes() for h in decoded] == [payloads[2], payloads[0], payloads[1]]
    assert [h.nbytes for h in decoded] == [h.nbytes for h in captured]
    assert env.decode_snapshots((None, None, None)) == [None, None, None]
    assert env.decode_snapshots(payloads=[None, payloads[1], None])[0] is None

    # decoding binds the handle to the decoding environment, whoever wrote the bytes
    other = make_env(3, seed=4)
    mine = other.decode_snapshots([payloads[0], None, None])[0]
    obs = np.zeros(other.obs_shape(), np.uint8)
    restore(other, obs, 2, mine)
    np.testing.assert_array_equal(obs[2], ns.obs[0])
    raises(lambda: restore(env, ns.obs, 0, mine), ValueError, "snapshot belongs to a different environment instance")


def test_decoding_ignores_the_template_lanes_state(make_env):
    env = make_env(2)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    payload = capture_bytes(env, ns.obs, 0)
    for k in range(40):  # lane 1 ends and waits for its reset
        ns.actions[:] = [0, 0x24 if k % 2 == 0 else 0]
        env.step_into(**ns.step_args())
        if ns.terminated[1]:
            break
    assert ns.terminated[1]
    before = env._debug_ram(1)
    assert env.decode_snapshots([None, payload])[1].to_bytes() == payload
    assert env._debug_ram(1) == before


def test_payloads_conversion(make_env):
    env = make_env(2)
    obs = np.zeros(env.obs_shape(), np.uint8)
    payload = capture_bytes(env, obs, 0)
    raises(lambda: env.decode_snapshots("ab"), TypeError, None, "payloads")
    raises(lambda: env.decode_snapshots(b"ab"), TypeError, None, "payloads")
    raises(lambda: env.decode_snapshots(5), TypeError, "'int' object is not an instance of 'Sequence'", "payloads")
    raises(lambda: env.decode_snapshots([payload, "x"]), TypeError, None, "payloads")
    raises(lambda: env.decode_snapshots([None, [1, 256]]), OverflowError, None, "payloads")
    raises(lambda: env.decode_snapshots([None, 3]), TypeError, None, "payloads")
    raises(lambda: env.decode_snapshots([payload]), ValueError, "payloads length must be 2, got 1")
    raises(lambda: env.decode_snapshots([None] * 3), ValueError, "payloads length must be 2, got 3")
    raises(lambda: env.decode_snapshots(), TypeError,
           "_ZanvoVecEnv.decode_snapshots() missing 1 required positional argument: 'payloads'")


def test_decoder_refusals_in_order(make_env):
    env = make_env(2)
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    p = capture_bytes(env, obs, 0)
    cases = [
        (b"", "portable snapshot is truncated at magic: need 8 bytes, have 0"),
        (p[:5], "portable snapshot is truncated at magic: need 8 bytes, have 5"),
        (patched(p, 0, b"X"), "portable snapshot has invalid magic"),
        (patched(p, 7, b"\1"), "portable snapshot has invalid magic"),
        (p[:10], "portable snapshot is truncated at active_state_index: need 4 bytes, have 2"),
        (p[:12], "portable snapshot is truncated at last_action: need 1 bytes, have 0"),
        (p[:15], "portable snapshot is truncated at rng_state: need 8 bytes, have 2"),
        (p[:13] + bytes(8), "portable snapshot rng_state must be non-zero"),
        (patched(p, 13, bytes(8)), "portable snapshot rng_state must be non-zero"),
        (p[:23], "portable snapshot is truncated at observation_len: need 4 bytes, have 2"),
        (p[:27], "portable snapshot is truncated at machine_len: need 4 bytes, have 2"),
        (patched(p, 21, struct.pack("<I", OBS_LEN + 1)),
         f"portable snapshot observation length {OBS_LEN + 1} does not match environment length {OBS_LEN}"),
        (p[:129], f"portable snapshot is truncated at observation: need {OBS_LEN} bytes, have 100"),
        (p[:-1], "portable snapshot is truncated at machine: need 4458 bytes, have 4457"),
        (patched(p, 25, struct.pack("<I", 0xFFFFFFFF)),
         "portable snapshot is truncated at machine: need 4294967295 bytes, have 4458"),
        (p + b"\0", "portable snapshot has 1 trailing bytes"),
        (patched(p + b"\0", 25, struct.pack("<I", 4459)), "portable state has 1 trailing bytes"),
        (patched(p[:-1], 25, struct.pack("<I", 4457)),
         "portable state is truncated at ppu.last_status_bar_split_x: need 2 bytes, have 1"),
        (patched(p, 25, struct.pack("<I", 3))[:MACHINE + 3],
         "portable state is truncated at machine magic: need 8 bytes, have 3"),
        (patched(p, MACHINE + 3, b"X"), "portable state has invalid machine magic"),
        (patched(p, MACHINE + 8, b"\2"), "portable state machine.done has invalid boolean 2"),
        (patched(p, CORE + 7, b"\5"), "portable state has invalid core magic"),
        (patched(p, 8, struct.pack("<i", 0)), "portable snapshot lane 1 has incompatible active_state_index 0"),
    ]
    for payload, message in cases:
        raises(lambda: env.decode_snapshots([None, payload]), ValueError, message)
    # the first refusal wins; later payloads are not looked at
    raises(lambda: env.decode_snapshots([p[:5], p + b"\0"]), ValueError,
           "portable snapshot is truncated at magic: need 8 bytes, have 5")
    raises(lambda: env.decode_snapshots([p, p[:5]]), ValueError,
           "portable snapshot is truncated at magic: need 8 bytes, have 5")

    # environments that differ: the catalog rule, the observation length
    cat = make_env(2, state_catalog_data=[catalog_entry(0), catalog_entry(1)])
    cat_obs = np.zeros(cat.obs_shape(), np.uint8)
    cat_payload = capture_bytes(cat, cat_obs, 1)
    raises(lambda: env.decode_snapshots([cat_payload, None]), ValueError,
           "portable snapshot lane 0 has incompatible active_state_index 0")
    raises(lambda: cat.decode_snapshots([None, p]), ValueError,
           "portable snapshot lane 1 has incompatible active_state_index -1")
    raises(lambda: cat.decode_snapshots([patched(cat_payload, 8, struct.pack("<i", 2)), None]), ValueError,
           "portable snapshot lane 0 has incompatible active_state_index 2")
    assert cat.decode_snapshots([patched(cat_payload, 8, struct.pack("<i", 1)), None])[0] is not None
    short = make_env(2, frame_stack=2)
    raises(lambda: short.decode_snapshots([p, None]), ValueError,
           f"portable snapshot observation length {OBS_LEN} does not match environment length {OBS_LEN // 2}")


def test_fuzzed_payloads_never_crash(testgame_path):
    import env_korvalandnes_vantra_emu as emu

    # A small observation keeps the payload mostly machine and core record.
    env = emu._ZanvoVecEnv(testgame_path, 2, frame_skip=2, frame_stack=1, resize_width=8, resize_height=8, seed=3)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    ns.actions[:] = RIGHT
    env.step_into(**ns.step_args())
    base = capture_bytes(env, ns.obs, 0)
    outcomes = {"decoded": 0, "refused": 0}

    edits = st.lists(st.tuples(st.integers(0, len(base) - 1), st.integers(0, 255)), max_size=6)

    @settings(max_examples=250, deadline=None, derandomize=True, database=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(edits=edits, cut=st.one_of(st.none(), st.integers(0, len(base))), tail=st.binary(max_size=4))
    def check(edits, cut, tail):
        payload = bytearray(base)
        for at, value in edits:
            payload[at] = value
        if cut is not None:
            payload = payload[:cut]
        payload += tail
        try:
            handle = env.decode_snapshots([bytes(payload), None])[0]
        except ValueError as e:
            assert str(e).startswith(("portable snapshot", "portable state")), str(e)
            outcomes["refused"] += 1
            return
        outcomes["decoded"] += 1
        restore(env, ns.obs, 1, handle)
        ns.actions[:] = RIGHT
        env.step_into(**ns.step_args())
        if ns.terminated.any():
            env.reset_into(ns.obs)

    check()
    assert outcomes["decoded"] > 10 and outcomes["refused"] > 10, outcomes
