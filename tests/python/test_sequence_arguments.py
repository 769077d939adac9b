"""Sequence arguments whose reported length is false or huge, and sequences
that never end. A sequence's length only sizes a first reservation: a false
one changes nothing (the call behaves as with a plain list of the same items),
and running out of memory while the items are collected raises MemoryError
with nothing changed."""

import json
import os

import numpy as np
import pytest

from catalog_entries import catalog_entry
from conftest import assert_twins_step_alike, raised, run_child

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


class Claims(list):
    """A list that reports `claimed` as its length, whatever it holds."""

    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


CLAIMED = [10**10, 2**62, 2**63 - 1, 1, 0]


def outcome(call):
    """What a call gives: its result, or its exception's class, text and notes."""
    try:
        return ("result", call())
    except Exception as e:  # noqa: BLE001 - every refusal is compared
        return (type(e).__name__, str(e), getattr(e, "__notes__", None))


def ram_of(env):
    ram = np.zeros(env.ram_shape(), np.uint8)
    env.ram_into(ram)
    return ram


def method_cases(env):
    """{case: (call(sequence), [item lists])} over every sequence argument of
    every method, with the observation array the calls write. Each case holds a
    list that passes, one with a lane too many and one with a bad item."""
    n = env.num_envs
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    ones, first = np.ones(n, np.bool_), np.eye(1, n, dtype=np.bool_)[0]
    minus = np.full(n, -1, np.int32)
    handle = env.capture_snapshots(obs, first)[0]
    payload = handle.to_bytes()
    decoded = lambda s: [h and h.to_bytes() for h in env.decode_snapshots(s)]  # noqa: E731
    return obs, {
        "reset_masked_into seeds": (lambda s: env.reset_masked_into(obs, ones, minus, s),
                                    [[7, None, 2**64 - 1], [None] * (n + 1), [None, -1, None]]),
        "reset_mixed_into seeds": (lambda s: env.reset_mixed_into(obs, ones, minus, s, [None] * n),
                                   [[None, 3, None], [1] * (n + 1), ["x", None, None]]),
        "reset_mixed_into snapshots": (lambda s: env.reset_mixed_into(obs, first, minus, [None] * n, s),
                                       [[handle, None, None], [None] * (n + 1), [handle, 5, None]]),
        # An item that is itself a list with a false length.
        "decode_snapshots payloads": (decoded, [[payload, None, Claims(list(payload), 10**10)],
                                                [None] * (n + 1), [None, payload[:-1], None]]),
    }


def test_false_lengths_of_method_sequences_change_nothing(make_env):
    env, twin = make_env(3, seed=4), make_env(3, seed=4)
    obs, cases = method_cases(env)
    twin_obs, twin_cases = method_cases(twin)
    for case, (call, item_lists) in cases.items():
        twin_call, twin_item_lists = twin_cases[case]  # the twin's own handles and payloads
        for items, twin_items in zip(item_lists, twin_item_lists):
            for claimed in CLAIMED:
                got = outcome(lambda: call(Claims(items, claimed)))
                expected = outcome(lambda: twin_call(list(twin_items)))
                assert got == expected, (case, items, claimed)
                assert np.array_equal(obs, twin_obs), (case, claimed)
                assert np.array_equal(ram_of(env), ram_of(twin)), (case, claimed)
    assert_twins_step_alike(env, twin)


CONSTRUCTOR_CASES = {
    "extra_info_ids": (dict(), [[0, 5, 3], [0, 300], [4, 4]]),
    "state_catalog_data": (dict(), [[catalog_entry(0), Claims(list(catalog_entry(1)), 2**62)],
                                    [catalog_entry(0), 5], [catalog_entry(0), b""]]),
    "state_catalog_names": (dict(state_catalog_data=[catalog_entry(0), catalog_entry(1)]),
                            [["b", "a"], ["a", 1], ["a", "a"], ["a"]]),
}


def built(testgame_path, kwargs):
    """What construction gives: the environment's catalog, extra-info shape,
    first observation and extra info, or the refusal."""
    import env_korvalandnes_vantra_emu as emu

    def build():
        env = emu._ZanvoVecEnv(testgame_path, 2, **kwargs)
        obs = np.zeros(env.obs_shape(), np.uint8)
        env.reset_into(obs)
        extra = np.zeros(env.extra_info_shape(), np.int64)
        env.extra_info_into(extra)
        return env.state_catalog, env.extra_info_shape(), obs.tobytes(), extra.tobytes()
    return outcome(build)


def test_false_lengths_of_constructor_sequences_change_nothing(testgame_path):
    for arg, (base, item_lists) in CONSTRUCTOR_CASES.items():
        for items in item_lists:
            expected = built(testgame_path, {**base, arg: list(items)})
            for claimed in CLAIMED:
                got = built(testgame_path, {**base, arg: Claims(items, claimed)})
                assert got == expected, (arg, items, claimed)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer ends the process on an allocation it cannot serve")
def test_endless_sequences_run_out_of_memory_and_change_nothing(testgame_path):
    """Under a limited address space, each sequence that never ends (and
    range(2**62) where its items pass) raises MemoryError within a bound; a
    range whose items fail gives that item's error. The interpreter goes on:
    the environment steps like a twin that saw none of the calls, and a new one
    can be built."""
    out = run_child(f"""
        import itertools, json, resource, sys, time
        import numpy as np
        sys.path.insert(0, {TESTS_DIR!r})
        from conftest import assert_twins_step_alike
        import env_korvalandnes_vantra_emu as emu

        class Endless:
            '''A sequence of one item, repeated forever; it claims 3 items.'''
            def __init__(self, item):
                self.item = item
            def __len__(self):
                return 3
            def __getitem__(self, i):
                return self.item
            def __iter__(self):
                return itertools.repeat(self.item)

        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

        rom = {testgame_path!r}
        env, twin = emu._ZanvoVecEnv(rom, 3, seed=2), emu._ZanvoVecEnv(rom, 3, seed=2)
        obs = np.zeros(env.obs_shape(), np.uint8)
        env.reset_into(obs)
        twin.reset_into(np.zeros(twin.obs_shape(), np.uint8))
        kept = obs.copy()
        ones, minus = np.ones(3, np.bool_), np.full(3, -1, np.int32)
        cases = [
            ("seeds endless", lambda: env.reset_masked_into(obs, ones, minus, Endless(None))),
            ("seeds range", lambda: env.reset_masked_into(obs, ones, minus, range(2**62))),
            ("mixed seeds endless", lambda: env.reset_mixed_into(obs, ones, minus, Endless(7), [None] * 3)),
            ("snapshots endless", lambda: env.reset_mixed_into(obs, ones, minus, [None] * 3, Endless(None))),
            ("snapshots range", lambda: env.reset_mixed_into(obs, ones, minus, [None] * 3, range(2**62))),
            ("payloads endless", lambda: env.decode_snapshots(Endless(None))),
            ("payloads range", lambda: env.decode_snapshots(range(2**62))),
            ("payload item endless", lambda: env.decode_snapshots([None, Endless(0), None])),
            ("extra_info_ids endless", lambda: emu._ZanvoVecEnv(rom, 1, extra_info_ids=Endless(0))),
            ("extra_info_ids range", lambda: emu._ZanvoVecEnv(rom, 1, extra_info_ids=range(2**62))),
            ("catalog data endless", lambda: emu._ZanvoVecEnv(rom, 1, state_catalog_data=Endless(b""))),
            ("catalog data range", lambda: emu._ZanvoVecEnv(rom, 1, state_catalog_data=range(2**62))),
            ("catalog entry endless", lambda: emu._ZanvoVecEnv(rom, 1, state_catalog_data=[Endless(0)])),
            ("catalog names endless", lambda: emu._ZanvoVecEnv(rom, 1, state_catalog_names=Endless(""))),
            ("catalog names range", lambda: emu._ZanvoVecEnv(rom, 1, state_catalog_names=range(2**62))),
        ]
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        for name, call in cases:
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (64 << 20), hard))
            start = time.monotonic()
            try:
                call()
                got = ["returned"]
            except Exception as e:
                got = [type(e).__name__, str(e), getattr(e, "__notes__", None)]
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            print(json.dumps([name, got, time.monotonic() - start, bool(np.array_equal(obs, kept))]))
        assert_twins_step_alike(env, twin)
        print(json.dumps(emu._ZanvoVecEnv(rom, 2).num_envs))
    """)
    lines = [json.loads(line) for line in out.splitlines()]
    memory = lambda arg: ["MemoryError", "", [f"while processing '{arg}'"]]  # noqa: E731
    not_instance = lambda kind, arg: ["TypeError", f"'int' object is not an instance of '{kind}'",  # noqa: E731
                                      [f"while processing '{arg}'"]]
    expected = {
        "seeds endless": memory("seeds"),
        "seeds range": memory("seeds"),
        "mixed seeds endless": memory("seeds"),
        "snapshots endless": memory("snapshots"),
        "snapshots range": not_instance("KorvaLiveSnapshot", "snapshots"),
        "payloads endless": memory("payloads"),
        "payloads range": not_instance("Sequence", "payloads"),
        "payload item endless": memory("payloads"),
        "extra_info_ids endless": memory("extra_info_ids"),
        # Item 256 is no byte: the range fails there, as the same items would.
        "extra_info_ids range": ["OverflowError", "out of range integral type conversion attempted",
                                 ["while processing 'extra_info_ids'"]],
        "catalog data endless": memory("state_catalog_data"),
        "catalog data range": not_instance("Sequence", "state_catalog_data"),
        "catalog entry endless": memory("state_catalog_data"),
        "catalog names endless": memory("state_catalog_names"),
        "catalog names range": not_instance("str", "state_catalog_names"),
    }
    assert {name: got for name, got, _, _ in lines[:-1]} == expected
    for name, _, seconds, obs_kept in lines[:-1]:
        assert seconds < 30 and obs_kept, (name, seconds)
    assert lines[-1] == 2
