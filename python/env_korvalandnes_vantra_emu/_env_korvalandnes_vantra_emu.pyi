"""Type stubs of the extension module.

Every ``*_into`` method writes into NumPy arrays that the caller owns; each
array must have exactly the element type, number of dimensions and shape
given here, be writable (outputs), C-contiguous and aligned to its element
size.  n is ``num_envs``.
"""

from typing import Final, Literal, NoReturn, Self, Sequence, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "KorvaLiveSnapshot",
    "_ZanvoVecEnv",
    "extra_info_descriptors",
    "NES_WIDTH",
    "NES_HEIGHT",
    "VISIBLE_FRAME_WIDTH",
    "VISIBLE_FRAME_HEIGHT",
]

NES_WIDTH: Final[int]  # 256
NES_HEIGHT: Final[int]  # 240
VISIBLE_FRAME_WIDTH: Final[int]  # 240
VISIBLE_FRAME_HEIGHT: Final[int]  # 224

_BytesLike = bytes | bytearray | Sequence[int]

def extra_info_descriptors() -> list[tuple[int, str, int, str, str | None]]:
    """The 27 extra-info variables as (id, name, count, dtype, enum_type)."""

@final
class KorvaLiveSnapshot:
    """An immutable copy of one lane, bound to the environment that made it.

    Made only by ``_ZanvoVecEnv.capture_snapshots`` and
    ``_ZanvoVecEnv.decode_snapshots``; the class cannot be called.
    """

    @property
    def nbytes(self) -> int: ...
    def to_bytes(self) -> bytes:
        """Portable bytes of the lane, readable by ``decode_snapshots``."""
    def __reduce__(self) -> NoReturn:
        """Always raises TypeError: handles cannot be pickled."""

@final
class _ZanvoVecEnv:
    def __new__(
        cls,
        rom_path: str,
        num_envs: int,
        frame_skip: int = 4,
        grayscale: bool | np.bool_ = True,
        frame_stack: int = 4,
        crop_top: int = 0,
        crop_bottom: int = 0,
        resize_width: int = 84,
        resize_height: int = 84,
        state_catalog_data: Sequence[_BytesLike] | None = None,
        state_catalog_names: Sequence[str] | None = None,
        seed: int = 0,
        frame_maxpool: bool | np.bool_ = False,
        noop_reset_max: int = 0,
        sticky_action_prob: float = 0.0,
        crop_left: int = 0,
        crop_right: int = 0,
        crop_mode: Literal["remove", "mask"] = "remove",
        crop_fill: int = 0,
        resize_algorithm: Literal["area", "nearest", "bilinear"] = "area",
        num_threads: int | None = None,
        extra_info_ids: _BytesLike | None = None,
    ) -> Self: ...

    # Read-only configuration.
    @property
    def num_envs(self) -> int: ...
    @property
    def num_threads(self) -> int: ...
    @property
    def frame_skip(self) -> int: ...
    @property
    def grayscale(self) -> bool: ...
    @property
    def frame_stack(self) -> int: ...
    @property
    def frame_maxpool(self) -> bool: ...
    @property
    def noop_reset_max(self) -> int: ...
    @property
    def sticky_action_prob(self) -> float: ...
    @property
    def crop_top(self) -> int: ...
    @property
    def crop_bottom(self) -> int: ...
    @property
    def resize_width(self) -> int: ...
    @property
    def resize_height(self) -> int: ...
    @property
    def state_catalog(self) -> list[str]:
        """Names of the catalog entries, in catalog order."""

    # Shapes of the caller's arrays and per-lane reset bookkeeping.
    def obs_shape(self) -> tuple[int, int, int, int]:
        """(n, frame_stack x (1 if grayscale else 3), resize_height, resize_width)."""
    def active_state_indices(self) -> list[int]:
        """Catalog entry each lane last started from; -1 after a power-on."""
    def last_noop_reset_counts(self) -> list[int]: ...
    def rgb_frame_shape(self) -> tuple[int, int, int, int]:
        """(n, 224, 240, 3)."""
    def extra_info_shape(self) -> tuple[int, int]:
        """(n, width of the extra-info ids chosen at construction)."""
    def ram_shape(self) -> tuple[int, int]:
        """(n, 2048)."""

    # Outputs that neither step nor reset.
    def extra_info_into(self, output: npt.NDArray[np.int64]) -> None: ...
    def ram_into(self, output: npt.NDArray[np.uint8]) -> None: ...
    def rgb_frames_into(self, frames: npt.NDArray[np.uint8]) -> None:
        """Current visible frame of every lane; the first call turns colour capture on."""

    # Seeding, profiler, debugging.
    def seed(self, seed: int) -> None:
        """Lane i's random state becomes seed + i (0 stored as 1)."""
    def enable_profiler(self) -> None: ...
    def reset_profiler(self) -> None: ...
    def disable_profiler(self) -> None: ...
    def profiler_snapshot(self, top_n: int = 64) -> str:
        """JSON report of the merged counters; ValueError while profiling is off."""
    def _debug_ram(self, env_idx: int) -> bytes: ...
    def _debug_oam(self, env_idx: int) -> bytes: ...
    def _debug_bg_pixel(self, env_idx: int, x: int, y: int) -> tuple[int, bool]: ...

    # Resets and snapshots.
    def reset_into(self, obs: npt.NDArray[np.uint8]) -> None:
        """Reset every lane and fill its whole frame stack."""
    def reset_masked_into(
        self,
        obs: npt.NDArray[np.uint8],
        reset_mask: npt.NDArray[np.bool_],
        state_indices: npt.NDArray[np.int32],
        seeds: Sequence[int | None],
    ) -> None:
        """Reset the selected lanes from a catalog entry (-1: power-on)."""
    def capture_snapshots(
        self,
        obs: npt.NDArray[np.uint8],
        capture_mask: npt.NDArray[np.bool_],
    ) -> list[KorvaLiveSnapshot | None]: ...
    def decode_snapshots(
        self, payloads: Sequence[_BytesLike | None]
    ) -> list[KorvaLiveSnapshot | None]: ...
    def reset_mixed_into(
        self,
        obs: npt.NDArray[np.uint8],
        reset_mask: npt.NDArray[np.bool_],
        state_indices: npt.NDArray[np.int32],
        seeds: Sequence[int | None],
        snapshots: Sequence[KorvaLiveSnapshot | None],
    ) -> None:
        """As reset_masked_into; a selected lane with a snapshot (state index -1, no seed) is restored from it."""

    # Game values and the step.
    def info_into(
        self,
        x_pos: npt.NDArray[np.uint16],
        coins: npt.NDArray[np.uint8],
        level_hi: npt.NDArray[np.int16],
        level_lo: npt.NDArray[np.int16],
        lives: npt.NDArray[np.int16],
        score: npt.NDArray[np.uint32],
        scrolling: npt.NDArray[np.int16],
        time: npt.NDArray[np.uint16],
        xscroll_hi: npt.NDArray[np.uint8],
        xscroll_lo: npt.NDArray[np.uint8],
    ) -> None: ...
    def step_into(
        self,
        actions: npt.NDArray[np.uint8],
        obs: npt.NDArray[np.uint8],
        rewards: npt.NDArray[np.float32],
        terminated: npt.NDArray[np.bool_],
        truncated: npt.NDArray[np.bool_],
        x_pos: npt.NDArray[np.uint16],
        coins: npt.NDArray[np.uint8],
        level_hi: npt.NDArray[np.int16],
        level_lo: npt.NDArray[np.int16],
        lives: npt.NDArray[np.int16],
        score: npt.NDArray[np.uint32],
        scrolling: npt.NDArray[np.int16],
        time: npt.NDArray[np.uint16],
        xscroll_hi: npt.NDArray[np.uint8],
        xscroll_lo: npt.NDArray[np.uint8],
    ) -> None:
        """Step every lane by frame_skip frames; refused while a lane that ended waits for its reset."""
