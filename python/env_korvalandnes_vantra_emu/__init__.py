"""Many lanes of a fast NES emulator for one game, stepped together.

The work is done by the extension module ``_env_korvalandnes_vantra_emu``;
this package re-exports its public names.  ``_ZanvoVecEnv`` writes
observations, rewards, episode flags and game values into NumPy arrays that
the caller allocates (see ``obs_shape()`` and the other shape queries).
"""

from . import _env_korvalandnes_vantra_emu as _ext
from ._env_korvalandnes_vantra_emu import (
    KorvaLiveSnapshot,
    _ZanvoVecEnv,
    extra_info_descriptors,
    NES_WIDTH,
    NES_HEIGHT,
    VISIBLE_FRAME_WIDTH,
    VISIBLE_FRAME_HEIGHT,
)

__all__ = list(_ext.__all__)

del _ext
