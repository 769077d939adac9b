"""_ZanvoVecEnv's constructor: parsing, the conversion of every argument (all
before any validation), the validations in their order, the thread-count
rule, and the failures of the ROM, catalog and environment steps."""

import hashlib
import math
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import env_korvalandnes_vantra_emu as emu
from catalog_entries import catalog_entry
from conftest import MODULE_DIR, run_child

NEW = "_ZanvoVecEnv.__new__()"
RANGE = "out of range integral type conversion attempted"


def build(path, **kwargs):
    kwargs.setdefault("num_envs", 1)
    return emu._ZanvoVecEnv(path, **kwargs)


def expect_failure(path, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        build(path, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


# (kwargs, exception, exact message or None for the interpreter's own, argument named by the note)
FAILURES = {
    # conversions: unsigned 64-bit
    "num_envs negative": (dict(num_envs=-1), OverflowError, None, "num_envs"),
    "num_envs 2**64": (dict(num_envs=2**64), OverflowError, None, "num_envs"),
    "num_envs float": (dict(num_envs=2.0), TypeError, None, "num_envs"),
    "num_envs None": (dict(num_envs=None), TypeError, None, "num_envs"),
    "frame_skip str": (dict(frame_skip="4"), TypeError, None, "frame_skip"),
    "resize_height None": (dict(resize_height=None), TypeError, None, "resize_height"),
    "seed negative": (dict(seed=-1), OverflowError, None, "seed"),
    "crop_right 2**64": (dict(crop_right=2**64), OverflowError, None, "crop_right"),
    # signed 64-bit
    "noop_reset_max 2**63": (dict(noop_reset_max=2**63), OverflowError, None, "noop_reset_max"),
    "num_threads 2**63": (dict(num_threads=2**63), OverflowError, None, "num_threads"),
    "num_threads float": (dict(num_threads=1.5), TypeError, None, "num_threads"),
    # unsigned 8-bit
    "crop_fill 300": (dict(crop_fill=300), OverflowError, RANGE, "crop_fill"),
    "crop_fill -1": (dict(crop_fill=-1), OverflowError, RANGE, "crop_fill"),
    "crop_fill str": (dict(crop_fill="0"), TypeError, None, "crop_fill"),
    # bool
    "grayscale int": (dict(grayscale=1), TypeError, None, "grayscale"),
    "grayscale None": (dict(grayscale=None), TypeError, None, "grayscale"),
    "frame_maxpool numpy int": (dict(frame_maxpool=np.int8(1)), TypeError, None, "frame_maxpool"),
    # float
    "sticky str": (dict(sticky_action_prob="0.5"), TypeError, None, "sticky_action_prob"),
    # str
    "rom_path path object": (dict(rom_path=pathlib.Path("x.nes")), TypeError, None, "rom_path"),
    "crop_mode int": (dict(crop_mode=1), TypeError, None, "crop_mode"),
    "resize_algorithm lone surrogate": (dict(resize_algorithm="\ud800"), UnicodeEncodeError, None,
                                        "resize_algorithm"),
    # sequences and bytes-like
    "catalog data as one bytes": (dict(state_catalog_data=b"abc"), TypeError, None, "state_catalog_data"),
    "catalog data as str": (dict(state_catalog_data="abc"), TypeError, None, "state_catalog_data"),
    "catalog data not a sequence": (dict(state_catalog_data=5), TypeError,
                                    "'int' object is not an instance of 'Sequence'", "state_catalog_data"),
    "catalog data item too large": (dict(state_catalog_data=[[1, 256]]), OverflowError, RANGE,
                                    "state_catalog_data"),
    "catalog names item int": (dict(state_catalog_names=["a", 1]), TypeError, None, "state_catalog_names"),
    "extra ids str": (dict(extra_info_ids="abc"), TypeError, None, "extra_info_ids"),
    "extra ids item 256": (dict(extra_info_ids=[0, 256]), OverflowError, RANGE, "extra_info_ids"),
    "extra ids item float": (dict(extra_info_ids=[0.0]), TypeError, None, "extra_info_ids"),
    # every conversion runs before any validation; the first failure wins
    "conversion before validation": (dict(num_envs=0, crop_fill=300), OverflowError, RANGE, "crop_fill"),
    "first conversion wins": (dict(frame_skip=-1, crop_fill=300), OverflowError, None, "frame_skip"),
    # validations, in order
    "num_envs 0": (dict(num_envs=0, frame_skip=0), ValueError, "num_envs must be > 0", None),
    "frame_skip 0": (dict(frame_skip=0, frame_stack=0), ValueError, "frame_skip must be > 0", None),
    "frame_stack 0": (dict(frame_stack=0, crop_top=224), ValueError, "frame_stack must be > 0", None),
    "crop_top+bottom 224": (dict(crop_top=112, crop_bottom=112, crop_left=240), ValueError,
                            "crop_top + crop_bottom must be less than 224, got 224", None),
    "crop_top+bottom no wrap": (dict(crop_top=2**64 - 1, crop_bottom=1), ValueError,
                                "crop_top + crop_bottom must be less than 224, got 18446744073709551616", None),
    "crop_left+right 240": (dict(crop_left=120, crop_right=120, resize_width=0), ValueError,
                            "crop_left + crop_right must be less than 240, got 240", None),
    "crop_left+right no wrap": (dict(crop_left=2**64 - 1, crop_right=2**64 - 1), ValueError,
                                "crop_left + crop_right must be less than 240, got 36893488147419103230", None),
    "resize_width 0": (dict(resize_width=0, noop_reset_max=-1), ValueError,
                       "resize_width and resize_height must be > 0", None),
    "resize_height 0": (dict(resize_height=0), ValueError, "resize_width and resize_height must be > 0", None),
    "noop negative": (dict(noop_reset_max=-1, sticky_action_prob=2.0), ValueError,
                      "noop_reset_max must be non-negative", None),
    "sticky nan": (dict(sticky_action_prob=math.nan, num_threads=0), ValueError,
                   "sticky_action_prob must be between 0.0 and 1.0", None),
    "sticky inf": (dict(sticky_action_prob=math.inf), ValueError,
                   "sticky_action_prob must be between 0.0 and 1.0", None),
    "sticky -inf": (dict(sticky_action_prob=-math.inf), ValueError,
                    "sticky_action_prob must be between 0.0 and 1.0", None),
    "sticky above 1": (dict(sticky_action_prob=1.0000001), ValueError,
                       "sticky_action_prob must be between 0.0 and 1.0", None),
    "sticky below 0": (dict(sticky_action_prob=-1e-300), ValueError,
                       "sticky_action_prob must be between 0.0 and 1.0", None),
    "num_threads 0": (dict(num_threads=0, crop_mode="bad"), ValueError, "num_threads must be > 0", None),
    "num_threads -3": (dict(num_threads=-3), ValueError, "num_threads must be > 0", None),
    "crop_mode case": (dict(crop_mode="Mask", resize_algorithm="bad"), ValueError,
                       "crop_mode must be 'remove' or 'mask'", None),
    "resize_algorithm case": (dict(resize_algorithm="AREA", extra_info_ids=[27]), ValueError,
                              "resize_algorithm must be one of: nearest, bilinear, area", None),
    "extra id 27": (dict(extra_info_ids=[27], rom_path="/nonexistent.nes"), ValueError,
                    "extra_info_ids contains an unknown id", None),
    "extra ids duplicate": (dict(extra_info_ids=bytes([0, 0])), ValueError,
                            "extra_info_ids must not contain duplicates", None),
    "unknown before duplicate": (dict(extra_info_ids=bytearray([0, 0, 27])), ValueError,
                                 "extra_info_ids contains an unknown id", None),
    # after validation: ROM, catalog, environment
    "missing ROM": (dict(rom_path="/nonexistent/rom.nes", num_envs=4, num_threads=4,
                         state_catalog_names=["a"]), RuntimeError,
                    "failed to read ROM: No such file or directory", None),
    "names without data": (dict(state_catalog_names=["a"]), ValueError,
                           "state_catalog_names requires state_catalog_data", None),
    "empty catalog entry": (dict(state_catalog_data=[b"", b"x"], state_catalog_names=["a", "b", "c"]),
                            ValueError, "state_catalog_data entries must not be empty", None),
    "names length": (dict(state_catalog_data=[b"x", b"y"], state_catalog_names=["a"]), ValueError,
                     "state_catalog_names length must match state_catalog_data length", None),
    "names duplicate": (dict(state_catalog_data=[b"x", b"y"], state_catalog_names=["a", "a"]), ValueError,
                        "state_catalog_names must not contain duplicates", None),
    "entry missing a chunk": (dict(state_catalog_data=[catalog_entry(0), catalog_entry(1),
                                                       catalog_entry(2, omit={"RAM"})]),
                              ValueError, "state field RAM with size 2048 was not found", None),
    "entry missing the first chunk": (dict(state_catalog_data=[b"junk"]), ValueError,
                                      "state field PC with size 2 was not found", None),
}


@pytest.mark.parametrize("case", FAILURES.keys())
def test_constructor_refusals(testgame_path, case):
    kwargs, exc, message, note = FAILURES[case]
    kwargs = dict(kwargs)
    path = kwargs.pop("rom_path", testgame_path)
    expect_failure(path, kwargs, exc, message, note)


def test_parser_refusals_come_before_conversions(testgame_path):
    cls = emu._ZanvoVecEnv
    cases = [
        ((), {}, f"{NEW} missing 2 required positional arguments: 'rom_path' and 'num_envs'"),
        ((testgame_path,), {"crop_fill": 300}, f"{NEW} missing 1 required positional argument: 'num_envs'"),
        ((testgame_path, 0) + (0,) * 21, {}, f"{NEW} takes from 2 to 22 positional arguments but 23 were given"),
        ((testgame_path, 0), {"crop_fill": 300, "bogus": 1}, f"{NEW} got an unexpected keyword argument 'bogus'"),
        ((testgame_path, -1), {"num_envs": 1}, f"{NEW} got multiple values for argument 'num_envs'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == message
        assert not getattr(info.value, "__notes__", None)


def test_defaults(testgame_path):
    env = emu._ZanvoVecEnv(testgame_path, 4)
    assert env.obs_shape() == (4, 4, 84, 84)
    assert (env.frame_skip, env.grayscale, env.frame_stack, env.frame_maxpool) == (4, True, 4, False)
    assert (env.crop_top, env.crop_bottom, env.resize_width, env.resize_height) == (0, 0, 84, 84)
    assert (env.noop_reset_max, env.sticky_action_prob) == (0, 0.0)
    assert env.state_catalog == []
    assert env.active_state_indices() == [-1] * 4
    assert env.last_noop_reset_counts() == [0] * 4
    assert env.extra_info_shape() == (4, 0)
    # Without num_threads: the process-wide pool's size (its default follows
    # the affinity mask), capped by the lane count.
    assert env.num_threads == min(4, len(os.sched_getaffinity(0)))


def test_explicit_none_is_the_default(testgame_path):
    env = build(testgame_path, num_envs=2, state_catalog_data=None, state_catalog_names=None,
                num_threads=None, extra_info_ids=None)
    assert env.state_catalog == [] and env.extra_info_shape() == (2, 0)
    assert env.num_threads == min(2, len(os.sched_getaffinity(0)))


def test_accepted_edge_values(testgame_path):
    cases = [
        (dict(num_envs=True), lambda e: e.num_envs == 1),
        (dict(grayscale=np.True_, frame_maxpool=np.bool_(True)), lambda e: e.grayscale and e.frame_maxpool),
        (dict(grayscale=False, frame_stack=4), lambda e: e.obs_shape() == (1, 12, 84, 84)),
        (dict(sticky_action_prob=1), lambda e: type(e.sticky_action_prob) is float and e.sticky_action_prob == 1.0),
        (dict(sticky_action_prob=-0.0), lambda e: e.sticky_action_prob == 0.0),
        (dict(crop_top=112, crop_bottom=111), lambda e: (e.crop_top, e.crop_bottom) == (112, 111)),
        (dict(crop_left=120, crop_right=119, crop_fill=255, crop_mode="mask"), lambda e: True),
        (dict(resize_width=1, resize_height=3, resize_algorithm="bilinear"),
         lambda e: e.obs_shape() == (1, 4, 3, 1)),
        (dict(extra_info_ids=b""), lambda e: e.extra_info_shape() == (1, 0)),
        (dict(extra_info_ids=(26, 0)), lambda e: e.extra_info_shape()[1] >= 2),
        (dict(seed=2**64 - 1, noop_reset_max=2**63 - 1), lambda e: e.noop_reset_max == 2**63 - 1),
        (dict(state_catalog_data=[catalog_entry(0), bytearray(catalog_entry(1))]),
         lambda e: e.state_catalog == ["state-0", "state-1"] and e.active_state_indices() == [0]),
        (dict(state_catalog_data=[catalog_entry(0), list(catalog_entry(1))], state_catalog_names=("b", "a")),
         lambda e: e.state_catalog == ["b", "a"]),
    ]
    for kwargs, check in cases:
        assert check(build(testgame_path, **kwargs)), kwargs


def test_thread_count_rule(testgame_path):
    cpus = len(os.sched_getaffinity(0))
    for num_envs, requested in [(1, 1), (4, 1), (2, 8), (3, 2), (8, 8), (16, 3)]:
        env = build(testgame_path, num_envs=num_envs, num_threads=requested)
        assert env.num_threads == min(num_envs, requested, cpus), (num_envs, requested)
    assert build(testgame_path, num_envs=3).num_threads == min(3, cpus)


def test_explicit_threads_are_capped_by_the_cpu_count(testgame_path):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs at least 3 CPUs")
    out = run_child(f"""
        import os
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3])
        import env_korvalandnes_vantra_emu as emu
        print(emu._ZanvoVecEnv({testgame_path!r}, 32, num_threads=8).num_threads)
        print(emu._ZanvoVecEnv({testgame_path!r}, 32).num_threads)
    """)
    assert out.split() == ["3", "3"]


def test_dedicated_pool_only_from_two_threads(testgame_path):
    # Threads of the process after stepping many lanes: one worker count
    # without a pool, more once a dedicated pool of 3 does the lane work.
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs at least 3 CPUs")
    code = f"""
        import os, sys
        import numpy as np
        import env_korvalandnes_vantra_emu as emu
        env = emu._ZanvoVecEnv({testgame_path!r}, 8, num_threads=int(sys.argv[1]))
        obs = np.zeros(env.obs_shape(), np.uint8)
        env.reset_into(obs)
        print(env.num_threads, len(os.listdir('/proc/self/task')))
    """
    single = run_child(code.replace("sys.argv[1]", "1")).split()
    pooled = run_child(code.replace("sys.argv[1]", "3")).split()
    assert single[0] == "1" and pooled[0] == "3"
    assert int(pooled[1]) > int(single[1])


def test_shipped_build_refuses_the_test_game(testgame_path):
    shipped = pathlib.Path(os.environ.get("TEST_SHIPPED_MODULE_DIR", MODULE_DIR.parent / "python"))
    if not list((shipped / "env_korvalandnes_vantra_emu").glob("_env_korvalandnes_vantra_emu*.so")):
        pytest.skip(f"shipped module not built: {shipped}")
    digest = hashlib.sha256(pathlib.Path(testgame_path).read_bytes()).hexdigest()
    out = run_child(f"""
        import env_korvalandnes_vantra_emu as emu
        try:
            emu._ZanvoVecEnv({testgame_path!r}, 1)
        except RuntimeError as e:
            print(e)
    """, module_dir=shipped)
    assert out.strip() == (f"ROM SHA-256 mismatch: got {digest}, expected "
                           "f61548fdf1670cffefcc4f0b7bdcdd9eaba0c226e3b74f8666071496988248de")


# The sanitizer build runs with the AddressSanitizer runtime preloaded, which
# reserves far more address space than any RLIMIT_AS below would allow.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than the limit allows")
def test_rom_too_large_for_memory_raises_memory_error(testgame_path, tmp_path):
    # An endless device (the buffer grows until memory runs out) and a sparse
    # file whose reported size alone exceeds the address-space limit.
    sparse = tmp_path / "huge.nes"
    with open(sparse, "wb") as f:
        f.truncate(8 << 30)
    out = run_child(f"""
        import resource
        import env_korvalandnes_vantra_emu as emu

        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

        before = vm_size()
        resource.setrlimit(resource.RLIMIT_AS, (before + (1 << 30),) * 2)
        for path in ("/dev/zero", {str(sparse)!r}):
            try:
                emu._ZanvoVecEnv(path, 2, num_threads=1)
                print("built")
            except MemoryError:
                print("MemoryError")
        # The bytes read so far are given back, and construction still works.
        print((vm_size() - before) < (128 << 20))
        print(emu._ZanvoVecEnv({testgame_path!r}, 2, num_threads=1).num_envs)
    """)
    assert out.split() == ["MemoryError", "MemoryError", "True", "2"]


def wait_until_blocked_in(pid, syscall_nr, child):
    """Waits until the child's main thread sits in the given system call."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            f.read()
    except OSError:
        time.sleep(0.5)  # the kernel does not show it: give the child time to block
        return
    while child.poll() is None:
        with open(f"/proc/{pid}/syscall") as f:
            if f.read().split()[0] == str(syscall_nr):
                return
        time.sleep(0.01)


OPENAT, READ = 257, 0  # x86-64 system call numbers


@pytest.mark.parametrize("writer", ["none", "slow"])
def test_sigint_interrupts_a_blocked_rom_read(testgame_path, tmp_path, writer):
    # A FIFO blocks the open until a writer comes ("none"), then each read until
    # the writer writes or closes ("slow": a few bytes, then silence). Ctrl-C
    # must end the construction with KeyboardInterrupt, after which the
    # interpreter builds environments as before.
    if os.uname().machine != "x86_64":
        pytest.skip("system call numbers are those of x86-64")
    fifo = tmp_path / "rom.fifo"
    os.mkfifo(fifo)
    code = f"""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
        import env_korvalandnes_vantra_emu as emu
        print("ready", flush=True)
        try:
            emu._ZanvoVecEnv({str(fifo)!r}, 4, num_threads=2)
            print("built")
        except KeyboardInterrupt:
            print("interrupted")
        print(emu._ZanvoVecEnv({testgame_path!r}, 2, num_threads=2).num_envs)
    """
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    write_end = None
    try:
        assert child.stdout.readline() == "ready\n"
        if writer == "slow":
            while write_end is None and child.poll() is None:
                try:
                    write_end = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO until the child opens
                except OSError:
                    time.sleep(0.01)
            if write_end is not None:
                os.write(write_end, b"NES\x1a")
        wait_until_blocked_in(child.pid, OPENAT if writer == "none" else READ, child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        if write_end is not None:
            os.close(write_end)
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "2"]


def test_the_class_as_python_sees_it():
    import inspect
    cls = emu._ZanvoVecEnv
    assert (cls.__module__, cls.__name__, cls.__qualname__, cls.__doc__) == ("builtins", "_ZanvoVecEnv",
                                                                             "_ZanvoVecEnv", "")
    params = list(inspect.signature(cls).parameters.values())
    assert [p.name for p in params][:3] == ["rom_path", "num_envs", "frame_skip"] and len(params) == 22
    assert params[17].default == "remove" and params[19].default == "area" and params[21].default is None
    assert cls.__text_signature__.startswith("(rom_path, num_envs, frame_skip=4, grayscale=True,")
    for name in ("obs_shape", "reset_into", "reset_masked_into", "step_into", "ram_shape"):
        method = getattr(cls, name)
        assert method.__doc__ is None and method.__text_signature__.startswith("($self"), name
    assert cls.reset_masked_into.__text_signature__ == "($self, obs, reset_mask, state_indices, seeds)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    for absent in ("crop_left", "crop_mode", "rom_path", "extra_info_ids", "resize_algorithm"):
        assert not hasattr(cls, absent), absent


def test_attributes_and_shape_queries(testgame_path):
    import weakref
    env = build(testgame_path, num_envs=3, grayscale=False, frame_stack=2, resize_width=40, resize_height=30,
                crop_top=8, crop_bottom=16, noop_reset_max=1, sticky_action_prob=0.25, frame_skip=2,
                extra_info_ids=[0, 5], state_catalog_data=[catalog_entry(0), catalog_entry(1)])
    assert env.obs_shape() == (3, 6, 30, 40)
    assert env.rgb_frame_shape() == (3, 224, 240, 3) and env.ram_shape() == (3, 2048)
    assert env.extra_info_shape()[0] == 3 and env.extra_info_shape()[1] >= 2
    assert (env.num_envs, env.frame_skip, env.frame_stack, env.crop_top, env.crop_bottom) == (3, 2, 2, 8, 16)
    assert (env.grayscale, env.frame_maxpool, env.noop_reset_max, env.sticky_action_prob) == (False, False, 1, 0.25)
    assert type(env.num_threads) is int and 1 <= env.num_threads <= 3
    assert env.state_catalog == ["state-0", "state-1"]
    assert env.active_state_indices() == [0, 0, 0]
    assert env.last_noop_reset_counts() == [1, 1, 1]  # noop_reset_max 1: exactly one frame each
    # fresh objects every time
    names = env.state_catalog
    names.append("x")
    assert env.state_catalog == ["state-0", "state-1"]
    # read-only, no instance dictionary, no weak references
    for name, value in (("frame_skip", 9), ("num_threads", 1), ("state_catalog", [])):
        with pytest.raises(AttributeError):
            setattr(env, name, value)
    with pytest.raises(AttributeError):
        del env.frame_skip
    with pytest.raises(AttributeError):
        env.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(env)
    assert env.frame_skip == 2
    # queries take no arguments
    with pytest.raises(TypeError):
        env.obs_shape(1)
    with pytest.raises(TypeError):
        env.active_state_indices(x=1)
