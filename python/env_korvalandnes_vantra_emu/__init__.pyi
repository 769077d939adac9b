from ._env_korvalandnes_vantra_emu import (
    KorvaLiveSnapshot as KorvaLiveSnapshot,
    _ZanvoVecEnv as _ZanvoVecEnv,
    extra_info_descriptors as extra_info_descriptors,
    NES_WIDTH as NES_WIDTH,
    NES_HEIGHT as NES_HEIGHT,
    VISIBLE_FRAME_WIDTH as VISIBLE_FRAME_WIDTH,
    VISIBLE_FRAME_HEIGHT as VISIBLE_FRAME_HEIGHT,
)

__all__ = [
    "KorvaLiveSnapshot",
    "_ZanvoVecEnv",
    "extra_info_descriptors",
    "NES_WIDTH",
    "NES_HEIGHT",
    "VISIBLE_FRAME_WIDTH",
    "VISIBLE_FRAME_HEIGHT",
]
