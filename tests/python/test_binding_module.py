"""The extension module's shell: its members and __all__, the two classes as
Python sees them (names, module strings, docs, text signatures, flags), the
extra_info_descriptors function, and the KorvaLiveSnapshot handle."""

import gc
import inspect
import pickle
import weakref

import numpy as np
import pytest

import env_korvalandnes_vantra_emu._env_korvalandnes_vantra_emu as ext

MODULE_NAME = "env_korvalandnes_vantra_emu._env_korvalandnes_vantra_emu"

# Parameters after self of every _ZanvoVecEnv method, in table order.
ENV_METHODS = {
    "obs_shape": [],
    "active_state_indices": [],
    "last_noop_reset_counts": [],
    "rgb_frame_shape": [],
    "extra_info_shape": [],
    "extra_info_into": ["output"],
    "ram_shape": [],
    "ram_into": ["output"],
    "rgb_frames_into": ["frames"],
    "seed": ["seed"],
    "enable_profiler": [],
    "reset_profiler": [],
    "disable_profiler": [],
    "profiler_snapshot": ["top_n=64"],
    "_debug_ram": ["env_idx"],
    "_debug_oam": ["env_idx"],
    "_debug_bg_pixel": ["env_idx", "x", "y"],
    "reset_into": ["obs"],
    "reset_masked_into": ["obs", "reset_mask", "state_indices", "seeds"],
    "capture_snapshots": ["obs", "capture_mask"],
    "decode_snapshots": ["payloads"],
    "reset_mixed_into": ["obs", "reset_mask", "state_indices", "seeds", "snapshots"],
    "info_into": ["x_pos", "coins", "level_hi", "level_lo", "lives", "score", "scrolling", "time",
                  "xscroll_hi", "xscroll_lo"],
    "step_into": ["actions", "obs", "rewards", "terminated", "truncated", "x_pos", "coins", "level_hi",
                  "level_lo", "lives", "score", "scrolling", "time", "xscroll_hi", "xscroll_lo"],
}
ENV_ATTRIBUTES = ["num_envs", "num_threads", "frame_skip", "grayscale", "frame_stack", "frame_maxpool",
                  "noop_reset_max", "sticky_action_prob", "crop_top", "crop_bottom", "resize_width",
                  "resize_height", "state_catalog"]
CONSTRUCTOR_SIGNATURE = (
    "(rom_path, num_envs, frame_skip=4, grayscale=True, frame_stack=4, crop_top=0, crop_bottom=0, "
    "resize_width=84, resize_height=84, state_catalog_data=None, state_catalog_names=None, seed=0, "
    "frame_maxpool=False, noop_reset_max=0, sticky_action_prob=0.0, crop_left=0, crop_right=0, "
    "crop_mode='remove', crop_fill=0, resize_algorithm='area', num_threads=None, extra_info_ids=None)")


def test_members_and_all():
    assert ext.__all__ == ["KorvaLiveSnapshot", "_ZanvoVecEnv", "extra_info_descriptors", "NES_WIDTH",
                           "NES_HEIGHT", "VISIBLE_FRAME_WIDTH", "VISIBLE_FRAME_HEIGHT"]
    constants = [ext.NES_WIDTH, ext.NES_HEIGHT, ext.VISIBLE_FRAME_WIDTH, ext.VISIBLE_FRAME_HEIGHT]
    assert constants == [256, 240, 240, 224]
    assert all(type(c) is int for c in constants)
    assert ext.__doc__ == ""
    assert ext.__name__ == MODULE_NAME


def test_class_names_modules_and_docs():
    env_cls, snap_cls = ext._ZanvoVecEnv, ext.KorvaLiveSnapshot
    assert (env_cls.__name__, env_cls.__qualname__, env_cls.__module__) == ("_ZanvoVecEnv", "_ZanvoVecEnv",
                                                                            "builtins")
    assert (snap_cls.__name__, snap_cls.__qualname__, snap_cls.__module__) == (
        "KorvaLiveSnapshot", "KorvaLiveSnapshot", MODULE_NAME)
    assert env_cls.__doc__ == ""
    assert env_cls.__text_signature__ == CONSTRUCTOR_SIGNATURE.replace("'", '"')
    assert str(inspect.signature(env_cls)) == CONSTRUCTOR_SIGNATURE
    assert snap_cls.__doc__ is None
    assert env_cls.__bases__ == (object,) and snap_cls.__bases__ == (object,)


def test_method_tables_and_text_signatures():
    env_cls, snap_cls = ext._ZanvoVecEnv, ext.KorvaLiveSnapshot
    own = [name for name in vars(env_cls) if not name.startswith("__")]
    assert sorted(own) == sorted(list(ENV_METHODS) + ENV_ATTRIBUTES)
    for name, params in ENV_METHODS.items():
        method = getattr(env_cls, name)
        assert method.__doc__ is None, name
        assert method.__text_signature__ == "($self" + "".join(", " + p for p in params) + ")", name
        assert list(inspect.signature(method).parameters)[1:] == [p.split("=")[0] for p in params], name
    assert inspect.signature(env_cls.profiler_snapshot).parameters["top_n"].default == 64
    for name in ENV_ATTRIBUTES:
        attribute = vars(env_cls)[name]
        assert inspect.isgetsetdescriptor(attribute) and attribute.__doc__ is None, name
    for name in ("to_bytes", "__reduce__"):
        method = getattr(snap_cls, name)
        assert method.__doc__ is None and method.__text_signature__ == "($self)", name
        inspect.signature(method)
    assert inspect.isgetsetdescriptor(vars(snap_cls)["nbytes"])
    assert not hasattr(env_cls, "crop_left") and not hasattr(env_cls, "rom_path")


@pytest.mark.parametrize("cls", [ext._ZanvoVecEnv, ext.KorvaLiveSnapshot], ids=lambda c: c.__name__)
def test_classes_are_final_and_slotless(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    assert not cls.__flags__ & (1 << 14)  # no cyclic garbage collection


def test_snapshot_class_cannot_be_called_or_changed():
    message = f"cannot create '{MODULE_NAME}.KorvaLiveSnapshot' instances"
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as info:
            ext.KorvaLiveSnapshot(*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        ext.KorvaLiveSnapshot.extra = 1


def test_extra_info_descriptors():
    f = ext.extra_info_descriptors
    assert f.__self__ is None and f.__module__ == MODULE_NAME and f.__name__ == "extra_info_descriptors"
    assert f.__text_signature__ == "()" and f.__doc__ is None
    rows = f()
    assert rows is not f() and rows == f()
    assert isinstance(rows, list) and len(rows) == 27
    assert [r[0] for r in rows] == list(range(27))
    assert rows[0] == (0, "area_id", 1, "int16", None)
    assert rows[1] == (1, "area_type", 1, "int8", "AreaType")
    assert [r[0] for r in rows if r[4] is not None] == [1, 4, 5, 9, 14, 15, 22]
    for row in rows:
        assert type(row) is tuple and len(row) == 5
        ident, name, count, dtype, enum_type = row
        assert type(ident) is int and type(name) is str and name
        assert count in (1, 6) and dtype in ("bool", "int8", "int16", "int32")
        assert enum_type is None or type(enum_type) is str
    with pytest.raises(TypeError):
        f(0)
    with pytest.raises(TypeError):
        f(x=0)


def test_environment_instances_are_slotless(make_env):
    env = make_env(1)
    with pytest.raises(AttributeError):
        env.extra = 1
    with pytest.raises(AttributeError):
        env.num_envs = 2
    with pytest.raises(TypeError):
        weakref.ref(env)
    assert not hasattr(env, "__dict__")


def capture_all(env):
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    return obs, env.capture_snapshots(obs, np.ones(env.num_envs, np.bool_))


def test_live_snapshot_handle(make_env):
    env = make_env(2)
    obs, handles = capture_all(env)
    assert [type(h) for h in handles] == [ext.KorvaLiveSnapshot] * 2
    h = handles[0]
    # 4 x 84 x 84 gray observation, 32 KB PRG, 8 KB CHR with 8192 decoded rows
    assert h.nbytes == 96480 and type(h.nbytes) is int
    data = h.to_bytes()
    assert type(data) is bytes and len(data) == 28224 + 4487
    assert data[:8] == b"KVLVEC2\0" and data[28253:28261] == b"NROMGM2\0"
    assert data[29:29 + 28224] == obs[0].tobytes()
    for attempt in (lambda: pickle.dumps(h), lambda: h.__reduce__(), lambda: pickle.dumps([None, h])):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == "live snapshot handles are session-local and cannot be pickled"
    with pytest.raises(AttributeError):
        h.nbytes = 1
    with pytest.raises(AttributeError):
        h.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(h)
    with pytest.raises(TypeError):
        h.to_bytes(1)


def test_handles_outlive_their_environment(make_env):
    env = make_env(2)
    _, handles = capture_all(env)
    data = handles[1].to_bytes()
    del env
    gc.collect()
    assert handles[1].to_bytes() == data and handles[1].nbytes == 96480
    # a later environment never takes the handle for its own
    other = make_env(2)
    obs = np.zeros(other.obs_shape(), np.uint8)
    with pytest.raises(ValueError) as info:
        other.reset_mixed_into(obs, np.array([False, True]), np.array([-1, -1], np.int32), [None, None],
                               [None, handles[1]])
    assert str(info.value) == "snapshot belongs to a different environment instance"
