"""seed, the profiler methods and the debug readers; and the borrow rules of
the shared and exclusive methods of this group, the outputs and the snapshot
methods when they meet on two threads."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from catalog_entries import REQUIRED, chunk, state_chunks
from conftest import MODULE_DIR, alloc_step_arrays
from test_outputs import ram_state

RIGHT, B_RUN, A_JUMP, UP_HEAVY = 0x01, 0x40, 0x80, 0x10
NOT_ENABLED = "profiler is not enabled"
U64 = 1 << 64


def raises(call, exc, message=None, note=None):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def rng_states(env):
    """Every lane's random state, read from its portable snapshot bytes."""
    obs = np.zeros(env.obs_shape(), np.uint8)
    handles = env.capture_snapshots(obs, np.ones(env.num_envs, np.bool_))
    return [struct.unpack_from("<Q", h.to_bytes(), 13)[0] for h in handles]


# -- seed -------------------------------------------------------------------

def test_seed_rule_and_its_refusals(make_env):
    env = make_env(4, seed=123, sticky_action_prob=0.5)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    ns.actions[:] = RIGHT
    env.step_into(**ns.step_args())
    obs, indices, counts = ns.obs.copy(), env.active_state_indices(), env.last_noop_reset_counts()
    for seed, expected in [(0, [1, 1, 2, 3]), (U64 - 1, [U64 - 1, 1, 1, 2]), (U64 - 3, [U64 - 3, U64 - 2, U64 - 1, 1]),
                           (np.uint64(40), [40, 41, 42, 43]), (True, [1, 2, 3, 4])]:
        env.seed(seed=seed)
        assert rng_states(env) == expected, seed
    env.seed(1000)
    for bad, exc in [(-1, OverflowError), (U64, OverflowError), (1.0, TypeError), ("7", TypeError),
                     (None, TypeError)]:
        raises(lambda: env.seed(bad), exc, None, "seed")
    assert rng_states(env) == [1000, 1001, 1002, 1003]
    raises(env.seed, TypeError, "_ZanvoVecEnv.seed() missing 1 required positional argument: 'seed'")
    # nothing else changed, and the new states drive the next sticky draws
    np.testing.assert_array_equal(ns.obs, obs)
    assert (env.active_state_indices(), env.last_noop_reset_counts()) == (indices, counts)
    twin = make_env(4, seed=1000, sticky_action_prob=0.5)
    nt = alloc_step_arrays(twin)
    twin.reset_into(nt.obs)
    twin.seed(1000)
    for actions in ([RIGHT] * 4, [A_JUMP] * 4, [0] * 4, [RIGHT | B_RUN] * 4):
        for e, n in ((env, ns), (twin, nt)):
            n.actions[:] = actions
            e.step_into(**n.step_args())
    assert rng_states(env) == rng_states(twin)


# -- profiler ---------------------------------------------------------------

TOTALS = ("env_steps", "batch_steps", "frame_steps", "cpu_steps", "ppu_tick_calls", "ppu_tick_cycles",
          "ppu_completed_frames", "render_calls", "resize_calls", "stack_shifts")
LISTS = (("top_opcodes", "opcode"), ("top_pcs", "pc"), ("top_pc_ranges_16", "range"), ("top_pc_pages", "range"))


def report(env, *args, **kwargs):
    text = env.profiler_snapshot(*args, **kwargs)
    assert text.count("\n") == 12 and text.endswith("}")
    return text, json.loads(text)


def assert_zero(data):
    assert all(v == 0 for v in data["totals"].values())
    assert all(v == 0 for v in data["timings_ns"].values())
    assert all(data["cpu"][name] == [] for name, _ in LISTS)


def test_profiler_states(make_env):
    env = make_env(2)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)

    def step(times=1):
        for _ in range(times):
            env.step_into(**ns.step_args())

    raises(env.profiler_snapshot, ValueError, NOT_ENABLED)
    env.reset_profiler()  # off: nothing, and still off
    env.disable_profiler()
    raises(env.profiler_snapshot, ValueError, NOT_ENABLED)
    step()
    env.enable_profiler()
    text, data = report(env)
    assert_zero(data)
    assert '"derived": {"cpu_steps_per_frame":0.000000,' in text
    step(2)
    counted = report(env)[0]
    assert report(env)[0] == counted  # a snapshot changes no counter
    assert json.loads(counted)["totals"]["batch_steps"] == 2
    env.reset_profiler()
    assert_zero(report(env)[1])
    step()
    env.enable_profiler()  # while on: like a reset
    assert_zero(report(env)[1])
    step()
    env.disable_profiler()
    raises(env.profiler_snapshot, ValueError, NOT_ENABLED)
    step()  # a plain step again
    env.enable_profiler()
    assert_zero(report(env)[1])


def test_profiler_report_counts_the_steps(make_env):
    env = make_env(3, frame_skip=3, seed=6)
    plain = make_env(3, frame_skip=3, seed=6)
    ns, np_ = alloc_step_arrays(env), alloc_step_arrays(plain)
    for e, n in ((env, ns), (plain, np_)):
        e.reset_into(n.obs)
    env.enable_profiler()
    steps = 5
    for k in range(steps):
        for e, n in ((env, ns), (plain, np_)):
            n.actions[:] = [RIGHT, RIGHT | B_RUN, UP_HEAVY][k % 3]
            e.step_into(**n.step_args())
        # profiling changes no output
        for name, value in ns.step_args().items():
            np.testing.assert_array_equal(value, np_.step_args()[name], err_msg=name)
    text, data = report(env, top_n=1 << 16)
    t = data["totals"]
    assert (t["env_steps"], t["batch_steps"], t["frame_steps"], t["stack_shifts"]) == (15, 5, 45, 15)
    assert t["ppu_completed_frames"] == 45 and t["cpu_steps"] > 0 and t["render_calls"] >= 15
    assert data["timings_ns"]["frame_stepping"] > 0
    # every interpreted instruction sits in each of the four histograms
    for name, key in LISTS:
        entries = data["cpu"][name]
        assert sum(e["count"] for e in entries) == t["cpu_steps"], name
        assert all(e["count"] > 0 for e in entries)
        order = [(-e["count"], e[key]) for e in entries]
        assert order == sorted(order), name
    assert all(re.fullmatch(r"0x[0-9A-F]{2}", e["opcode"]) for e in data["cpu"]["top_opcodes"])
    assert all(re.fullmatch(r"0x[0-9A-F]{4}", e["pc"]) for e in data["cpu"]["top_pcs"])
    for e in data["cpu"]["top_pc_pages"]:
        lo, hi = (int(v, 16) for v in e["range"].split("-"))
        assert lo % 256 == 0 and hi == lo + 255
    derived = f'"cpu_steps_per_frame":{t["cpu_steps"] / t["frame_steps"]:.6f},' \
              f'"cpu_steps_per_env_step":{t["cpu_steps"] / t["env_steps"]:.6f},'
    assert derived in text

    # top_n: the default is 64, a smaller one keeps the head of each list, 0 empties them
    assert env.profiler_snapshot() == env.profiler_snapshot(64)
    head = report(env, 3)[1]
    for name, _ in LISTS:
        assert head["cpu"][name] == data["cpu"][name][:3]
    none = report(env, top_n=0)[1]
    assert all(none["cpu"][name] == [] for name, _ in LISTS) and none["totals"] == t
    raises(lambda: env.profiler_snapshot(None), TypeError, None, "top_n")
    raises(lambda: env.profiler_snapshot(-1), OverflowError, None, "top_n")
    raises(lambda: env.profiler_snapshot(1, 2), TypeError,
           "_ZanvoVecEnv.profiler_snapshot() takes from 0 to 1 positional arguments but 2 were given")

    # resets, outputs and snapshots count nothing
    env.reset_into(ns.obs)
    env.ram_into(np.zeros((3, 2048), np.uint8))
    env.rgb_frames_into(np.zeros((3, 224, 240, 3), np.uint8))
    env.capture_snapshots(ns.obs, np.ones(3, np.bool_))
    assert report(env, top_n=1 << 16)[0] == text


PROBE_DECIMAL_POINT = "import locale; locale.setlocale(locale.LC_ALL, ''); print(locale.localeconv()['decimal_point'])"


@pytest.fixture(scope="module")
def comma_locale_env(tmp_path_factory):
    """The environment of a subprocess whose setlocale(LC_ALL, "") selects a
    locale with a comma as decimal point: an installed one, else one built with
    localedef into a temporary directory (found through LOCPATH)."""
    base = {k: v for k, v in os.environ.items()
            if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE", "LOCPATH")}

    def works(env):
        probe = subprocess.run([sys.executable, "-c", PROBE_DECIMAL_POINT], env=env, capture_output=True, text=True)
        return probe.returncode == 0 and probe.stdout.strip() == ","

    for name in ("de_DE.UTF-8", "fr_FR.UTF-8"):
        if works(dict(base, LC_ALL=name)):
            return dict(base, LC_ALL=name)
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("no comma-decimal locale is installed and localedef is missing")
    out = tmp_path_factory.mktemp("locale")
    built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(out / "de_DE.UTF-8")],
                           capture_output=True, text=True)
    env = dict(base, LC_ALL="de_DE.UTF-8", LOCPATH=str(out))
    if not works(env):  # localedef may exit non-zero on mere warnings: the probe decides
        pytest.skip(f"no comma-decimal locale is installed and localedef built none: {built.stderr.strip()}")
    return env


# A host program that switches to the user's locale between two snapshots of
# the same counters.
LOCALE_HOST = r"""
import json, locale, sys
sys.path.insert(0, sys.argv[1])
from conftest import alloc_step_arrays
import env_korvalandnes_vantra_emu as emu
env = emu._ZanvoVecEnv(sys.argv[2], 3, frame_skip=3, seed=6)
ns = alloc_step_arrays(env)
env.reset_into(ns.obs)
env.enable_profiler()
for k in range(4):
    ns.actions[:] = [0x01, 0x41, 0x10, 0x80][k]
    env.step_into(**ns.step_args())
plain = env.profiler_snapshot()
locale.setlocale(locale.LC_ALL, "")
print(json.dumps({"plain": plain, "local": env.profiler_snapshot(), "probe": locale.format_string("%.1f", 0.5)}))
"""


def test_profiler_report_ignores_the_numeric_locale(testgame_path, comma_locale_env):
    env = dict(comma_locale_env, TEST_MODULE_DIR=str(MODULE_DIR))
    run = subprocess.run([sys.executable, "-c", LOCALE_HOST, str(Path(__file__).parent), testgame_path],
                         env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["probe"] == "0,5"  # the host's printf-style formatting did switch
    assert out["local"] == out["plain"]
    data = json.loads(out["local"])
    t = data["totals"]
    assert data["derived"]["cpu_steps_per_frame"] == pytest.approx(t["cpu_steps"] / t["frame_steps"], abs=5e-7)
    assert f'"cpu_steps_per_frame":{t["cpu_steps"] / t["frame_steps"]:.6f},' in out["local"]


# -- debug readers ----------------------------------------------------------

def test_debug_reader_refusals(make_env):
    env = make_env(2)
    assert len(env._debug_ram(1)) == 2048 and len(env._debug_oam(env_idx=1)) == 256
    for reader in (env._debug_ram, env._debug_oam, lambda i: env._debug_bg_pixel(i, 0, 0)):
        raises(lambda: reader(2), ValueError, "env_idx out of range: 2")
        raises(lambda: reader(U64 - 1), ValueError, f"env_idx out of range: {U64 - 1}")
        raises(lambda: reader(-1), OverflowError, None, "env_idx")
        raises(lambda: reader("0"), TypeError, None, "env_idx")
    # the three integers are converted before the lane index is checked
    raises(lambda: env._debug_bg_pixel(5, -1, 0), OverflowError, None, "x")
    raises(lambda: env._debug_bg_pixel(5, 0, U64), OverflowError, None, "y")
    raises(lambda: env._debug_bg_pixel(0, 0), TypeError,
           "_ZanvoVecEnv._debug_bg_pixel() missing 1 required positional argument: 'y'")
    # positions beyond the picture are accepted
    for x, y in [(256, 240), (U64 - 1, U64 - 1), (1 << 40, 33)]:
        colour, opaque = env._debug_bg_pixel(0, x, y)
        assert 0 <= colour < 256 and isinstance(opaque, bool)


def sprite_cover(oam):
    """Picture positions any sprite could draw on (8 x 16 boxes, to be safe)."""
    cover = np.zeros((512, 512), np.bool_)
    for s in range(64):
        y, _, _, x = oam[4 * s:4 * s + 4]
        cover[y + 1:y + 17, x:x + 8] = True
    return cover


@pytest.mark.parametrize("scroll_state", [False, True])
def test_bg_pixel_agrees_with_the_renderer(make_env, scroll_state):
    # With backdrop 0x22 and scroll 299 the split rule decides row 32.
    pokes = {0x071A: 1, 0x071C: 0x2B} if scroll_state else {}
    state = ram_state(pokes, variant=0x22 if scroll_state else 5)
    env = make_env(1, grayscale=False, frame_stack=1, resize_width=240, resize_height=224, state_catalog_data=[state])
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    ns.actions[:] = RIGHT
    for _ in range(3):
        env.step_into(**ns.step_args())
    cover = sprite_cover(np.frombuffer(env._debug_oam(0), np.uint8))
    # every visible pixel off the sprites shows the colour of the palette byte
    # the background rule gives it: one colour per byte
    colour_of = {}
    opaque_seen = set()
    for j in range(224):
        for i in range(240):
            if cover[j + 8, i + 8]:
                continue
            byte, opaque = env._debug_bg_pixel(0, i + 8, j + 8)
            opaque_seen.add(opaque)
            rgb = tuple(ns.obs[0, :, j, i])
            assert colour_of.setdefault(byte & 0x3F, rgb) == rgb, (i, j, byte)
    assert len(colour_of) > 4 and opaque_seen == {False, True}


def test_bg_pixel_with_the_background_off(make_env):
    chunks = state_chunks(9)
    chunks["PPUR"] = [0x90, 0x16, 0x00, 0x00]  # background disabled, sprites on
    state = b"".join(chunk(tag, chunks[tag]) for tag in REQUIRED)
    env = make_env(1, grayscale=False, frame_stack=1, resize_width=240, resize_height=224, state_catalog_data=[state])
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    rng = np.random.default_rng(2)
    for x, y in [(0, 0), (100, 32), (255, 239), (U64 - 1, 7)] + [tuple(p) for p in rng.integers(0, 600, (50, 2))]:
        assert env._debug_bg_pixel(0, int(x), int(y)) == (9, False)
    cover = sprite_cover(np.frombuffer(env._debug_oam(0), np.uint8))
    rest = obs[0].transpose(1, 2, 0)[~cover[8:232, 8:248]]
    assert len(np.unique(rest, axis=0)) == 1  # the backdrop only


# -- borrows across threads ---------------------------------------------------

def hammer(calls, seconds):
    """Runs each callable in its own thread, repeatedly, for `seconds`;
    returns per thread the number of successes and the refusal texts seen."""
    stop = threading.Event()
    results = [[0, set(), []] for _ in calls]

    def run(call, result):
        while not stop.is_set():
            try:
                call()
                result[0] += 1
            except RuntimeError as e:
                result[1].add(str(e))
            except Exception as e:  # noqa: BLE001 - reported by the test
                result[2].append(repr(e))
                return

    threads = [threading.Thread(target=run, args=(c, r)) for c, r in zip(calls, results)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return results


def test_shared_methods_run_side_by_side(make_env):
    env = make_env(8, extra_info_ids=bytes([2, 16]), num_threads=2)
    ns = alloc_step_arrays(env)
    env.reset_into(ns.obs)
    env.enable_profiler()
    env.step_into(**ns.step_args())
    payloads = [h.to_bytes() for h in env.capture_snapshots(ns.obs, np.ones(8, np.bool_))]
    ram_a, ram_b = np.zeros((8, 2048), np.uint8), np.zeros((8, 2048), np.uint8)
    extra = np.zeros((8, 7), np.int64)
    expected_ram = [env._debug_ram(i) for i in range(8)]
    infos = [alloc_step_arrays(env) for _ in range(2)]
    shared = [
        lambda: env.info_into(**infos[0].info_args()),
        lambda: (env.ram_into(ram_a), env._debug_oam(3), env._debug_bg_pixel(2, 40, 90)),
        lambda: (env.profiler_snapshot(4), env.extra_info_into(extra)),
        lambda: (env.info_into(**infos[1].info_args()), env.ram_into(ram_b), env.decode_snapshots(payloads)),
    ]
    results = hammer(shared, 0.4)
    for count, refusals, errors in results:
        assert count > 0 and not refusals and not errors, (count, refusals, errors)
    assert [ram_a[i].tobytes() for i in range(8)] == expected_ram == [ram_b[i].tobytes() for i in range(8)]
    np.testing.assert_array_equal(infos[0].x_pos, ns.x_pos)

    # with an exclusive caller among them, each side sees only its own refusal
    state = {"seed": 0}

    def reseed():
        state["seed"] += 1
        env.seed(state["seed"])

    results = hammer(shared[:2] + [reseed, lambda: env.rgb_frames_into(np.zeros((8, 224, 240, 3), np.uint8))], 0.4)
    # (the exclusive callers may be starved by the overlapping shared ones)
    for (count, refusals, errors), expected in zip(results, ["Already mutably borrowed"] * 2 + ["Already borrowed"] * 2):
        assert not errors and refusals <= {expected} and count + len(refusals) > 0, (count, refusals, errors)
    assert results[0][0] > 0 and results[1][0] > 0


def test_calls_during_a_step(make_env):
    env = make_env(16, frame_skip=400, extra_info_ids=bytes([0]))
    ns, other = alloc_step_arrays(env), alloc_step_arrays(env)
    env.reset_into(ns.obs)
    handle = env.capture_snapshots(ns.obs, np.ones(16, np.bool_))[0]
    payload = handle.to_bytes()
    ns.actions[:] = UP_HEAVY
    worker = threading.Thread(target=lambda: env.step_into(**ns.step_args()))
    worker.start()
    try:
        deadline = time.monotonic() + 30
        while True:  # until the step holds the object
            try:
                env._debug_ram(0)
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                break
            assert worker.is_alive() and time.monotonic() < deadline, "the step was never seen running"
        n = 16
        exclusive = [
            lambda: env.rgb_frames_into(np.zeros((n, 224, 240, 3), np.uint8)),
            lambda: env.seed(1), env.disable_profiler, env.reset_profiler, env.enable_profiler,
            lambda: env.reset_mixed_into(other.obs, np.ones(n, np.bool_), np.full(n, -1, np.int32), [None] * n,
                                         [None] * n),
        ]
        shared = [
            lambda: env.info_into(**other.info_args()), lambda: env.ram_into(np.zeros((n, 2048), np.uint8)),
            lambda: env.extra_info_into(np.zeros((n, 1), np.int64)), lambda: env.profiler_snapshot(),
            lambda: env._debug_oam(0), lambda: env._debug_bg_pixel(0, 1, 2),
            lambda: env.capture_snapshots(other.obs, np.ones(n, np.bool_)),
            lambda: env.decode_snapshots([payload] + [None] * (n - 1)),
        ]
        for call in exclusive:
            raises(call, RuntimeError, "Already borrowed")
        for call in shared:
            raises(call, RuntimeError, "Already mutably borrowed")
        raises(lambda: env.seed(), TypeError)  # parsing comes before the borrow
        assert worker.is_alive(), "the step ended before the checks were done; make it longer"
    finally:
        worker.join()
    for call in exclusive + shared:
        call()
