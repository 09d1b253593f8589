"""GIF files as NumPy arrays, over the Qv3Gif library.

    info(src)            the file's screen, loop count, comments and frames
    frames(src)          its frames one at a time, as shown or raw
    read(src)            every frame as shown, one N x H x W x 4 array
    write(dst, frames)   an animation of arrays
    append(path, frame)  a new last frame, every byte before it kept

`src` is a path, bytes-like, or a binary file object. Failures raise
GifError, a subclass for each reason. Every decode and encode runs in the
library with the GIL released, so threads read and write files at once.
"""

from __future__ import annotations

import ctypes
import errno
import os
import tempfile
import threading
from typing import (Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Sequence, Tuple, Union)

import numpy as np

from . import _native
from ._native import held as _held
from ._native import lib as _lib
from .errors import (BadCall, Cancelled, CannotOpen, CannotWrite, Changed, CutShort, Damaged,
                     Fault, GifError, NoPixels, NoSuchFrame, NotAGif, NoTrailer, OutOfMemory,
                     TooLarge)
from . import errors as _errors

__all__ = [
    "info", "frames", "read", "write", "append", "Frame", "GifError", "CannotOpen", "NotAGif",
    "CutShort", "NoTrailer", "NoSuchFrame", "NoPixels", "Damaged", "TooLarge", "OutOfMemory",
    "Cancelled", "Changed", "Fault", "CannotWrite", "BadCall", "DEFAULT_MAX_PIXELS",
    "DAMAGE_UNDEFINED_CODE", "DAMAGE_ROWS_MISSING",
]
__version__ = "0.2.0"

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, BinaryIO]

#: Frames and screens of more pixels are refused (TooLarge), as the tool
#: refuses them; 0 lifts the limit.
DEFAULT_MAX_PIXELS = 178956970
#: Frame.damage bits: codes the dictionary did not hold yet, rows missing.
DAMAGE_UNDEFINED_CODE = 1
DAMAGE_ROWS_MISSING = 2


class Frame(NamedTuple):
    """One frame. Composed: `image` is the whole screen after the frame,
    H x W x 4 uint8 (alpha 0 or 255), and `palette` is None. Raw: `image`
    is the frame's h x w uint8 indices, `palette` its n x 3 uint8 colors.
    `left`, `top` place the frame's own rectangle; `delay` in hundredths of
    a second; `transparent` an index or None; `damage` the DAMAGE_ bits of
    a frame given by salvage (0 for a whole one)."""

    image: np.ndarray
    left: int
    top: int
    delay: int
    disposal: int
    transparent: Optional[int]
    palette: Optional[np.ndarray] = None
    damage: int = 0


# Source handling ---------------------------------------------------------


class _Input:
    """A source as the decoder opens it: a path, or bytes held alive."""

    def __init__(self, src: Source):
        self.path: Optional[bytes] = None
        self.data: Optional[np.ndarray] = None
        if isinstance(src, (str, os.PathLike)):
            self.path = os.fsencode(os.fspath(src))
            self.name: Optional[str] = os.fsdecode(self.path)
            return
        if isinstance(src, (bytes, bytearray, memoryview)):
            view = memoryview(src)
            if not view.contiguous:
                view = memoryview(view.tobytes())
            self.data = np.frombuffer(view, dtype=np.uint8)
        elif hasattr(src, "read"):
            got = src.read()
            if not isinstance(got, (bytes, bytearray)):
                raise TypeError("a file object for qv3gif must be opened in binary mode")
            self.data = np.frombuffer(got, dtype=np.uint8)
        else:
            raise TypeError(
                f"a GIF source is a path, bytes-like or a binary file object, not {type(src).__name__}")
        self.name = None

    def open_error(self, result: int, system_error: int) -> GifError:
        """The error of a file that did not open, in the tool's words."""
        if self.path is not None and os.path.isdir(self.path):
            return CannotOpen(f"{self.name}: it is a directory")
        return _errors.make(self.name, result, errno=system_error, head=self.head())

    def head(self) -> bytes:
        if self.data is not None:
            return self.data[:8].tobytes()
        try:
            with open(self.path, "rb") as file:  # type: ignore[arg-type]
                return file.read(8)
        except OSError:
            return b"\x00"  # no words about the contents of what does not open


class _Decoder:
    """A decoder handle for one run over a file's frames."""

    def __init__(self, src: Source, salvage: bool, max_pixels: int,
                 progress: Optional[Progress] = None):
        self.input = _Input(src)
        self.limit = max_pixels
        self.progress = _Progress(progress)
        options = _native.DecodeOptions(ctypes.sizeof(_native.DecodeOptions), int(bool(salvage)),
                                        max_pixels, self.progress.hook)
        self.handle = ctypes.c_void_p()
        ctypes.set_errno(0)
        if self.input.path is not None:
            result = _lib.Qv3GifDecoderOpenFile(self.input.path, options, ctypes.byref(self.handle))
        else:
            data = self.input.data
            assert data is not None
            # An empty buffer still has an address to give.
            address = data.ctypes.data if data.size else ctypes.addressof(ctypes.c_uint8())
            result = _lib.Qv3GifDecoderOpenMemory(address, data.size, options,
                                                  ctypes.byref(self.handle))
        if result != 0:
            raise self.input.open_error(result, ctypes.get_errno())

    def fail(self, result: int) -> GifError:
        detail = _native.FailureDetail()
        _held.Qv3GifDecoderFailure(self.handle, ctypes.byref(detail))
        reason = detail.reason or result
        return self.progress.raise_for(_errors.make(
            self.input.name, reason, detail.frame, detail.width, detail.height, limit=self.limit))

    def close(self) -> None:
        if self.handle:
            _lib.Qv3GifDecoderClose(self.handle)
            self.handle = ctypes.c_void_p()

    def __enter__(self) -> "_Decoder":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def frame_count(self) -> int:
        count = ctypes.c_uint32()
        _held.Qv3GifDecoderFrameCount(self.handle, ctypes.byref(count))
        return count.value

    def composed_into(self, screens: np.ndarray, start: int,
                      details: Any = None) -> Tuple[int, int]:
        """Frames as shown into screens[start:], as many as it holds (and
        their fields into `details`): the call's result and how many were
        given."""
        room = len(screens) - start
        each = screens[0].nbytes if len(screens) else 0
        given = ctypes.c_uint32()
        result = _lib.Qv3GifDecoderNextComposedMany(self.handle, details, room,
                                                    screens.ctypes.data + start * each,
                                                    room * each, ctypes.byref(given))
        return result, given.value

    def shown_size(self) -> Tuple[int, int]:
        width, height = ctypes.c_uint32(), ctypes.c_uint32()
        result = _held.Qv3GifDecoderShownSize(self.handle, ctypes.byref(width),
                                              ctypes.byref(height))
        if result != 0:
            raise self.fail(result)
        # Refused before any memory is taken for frames of that size.
        pixels = width.value * height.value
        if self.limit and pixels > self.limit:
            words = _errors.pixel_limit("the screen", pixels, self.limit)
            raise TooLarge(f"{self.input.name}: {words}" if self.input.name else words)
        return height.value, width.value


def _ends_salvaged_run(result: int, salvage: bool) -> bool:
    # With salvage a file that ends early gives what it holds and then ends.
    return salvage and result in (CutShort.reason, NoTrailer.reason, Damaged.reason)


def _transparent(value: int) -> Optional[int]:
    return None if value < 0 else value


Progress = Callable[[int, int], Optional[bool]]

#: frames() decodes screens of up to this many bytes in one call.
_BATCH_BYTES = 4 << 20


class _Progress:
    """A Python callable as the library's progress hook: called with rows
    done and rows in all; returning False cancels (the call fails with
    Cancelled), as does an exception, which is raised in its place."""

    def __init__(self, callback: Optional[Progress]):
        self.error: Optional[BaseException] = None
        self.hook = _native.Progress() if callback is None else _native.Progress(self._call)
        self.callback = callback

    def _call(self, _context: Any, done: int, total: int) -> int:
        try:
            return 0 if self.callback(done, total) is False else 1  # type: ignore[misc]
        except BaseException as error:  # handed back once the library returns
            self.error = error
            return 0

    def raise_for(self, error: GifError) -> GifError:
        if self.error is not None:
            raise self.error from error
        return error


# Reading -----------------------------------------------------------------


def frames(src: Source, composed: bool = True, salvage: bool = False,
           max_pixels: int = DEFAULT_MAX_PIXELS,
           progress: Optional[Progress] = None) -> Iterator[Frame]:
    """The frames of a GIF, one at a time.

    composed=True gives each frame as a browser shows it: the whole screen
    after the frame is drawn over the ones before (disposal and transparency
    applied), an H x W x 4 uint8 array. composed=False gives each frame as
    the file holds it: its indices (h x w uint8) and palette (n x 3 uint8).
    salvage=True gives a frame whose data is damaged or cut short with the
    rows decoded before the damage (the rest 0; `damage` says so), and ends
    the run there without an error. Frames or a screen of more than
    max_pixels pixels raise TooLarge (0: no limit). progress(done, total)
    is called as each frame's rows are decoded (with the GIL, so it costs
    the threads); returning False cancels: Cancelled is raised. Screens
    of up to 4 MB together are decoded by one call (the GIL given up
    once for them), each image a part of one array.
    """
    decoder = _Decoder(src, salvage, max_pixels, progress)
    try:
        frame = _native.Frame()
        if composed:
            height, width = decoder.shown_size()
            each = height * width * 4
            # Screens of up to _BATCH_BYTES together come from one call (the
            # GIL given up once for them), each image a part of one array;
            # room for one past the count, where the end is then seen.
            most = max(1, _BATCH_BYTES // each) if each else _BATCH_BYTES
            refused = max_pixels and height * width > max_pixels  # by the first call
            left = decoder.frame_count()
            while True:
                wanted = 0 if refused else max(1, min(most, left + 1))
                screens = np.empty((wanted, height, width, 4), dtype=np.uint8)
                details = (_native.Frame * max(wanted, 1))()
                result, given = decoder.composed_into(screens, 0, details)
                left -= given
                for image, f in zip(screens[:given], details):
                    yield Frame(image, f.left, f.top, f.delay, f.disposal,
                                _transparent(f.transparent), None, f.damage)
                if result == 0:
                    continue
                if result == _native.END_OF_FRAMES or _ends_salvaged_run(result, salvage):
                    return
                raise decoder.fail(result)
        else:
            while True:
                result = _lib.Qv3GifDecoderNextFrame(decoder.handle, ctypes.byref(frame))
                if result == _native.END_OF_FRAMES or _ends_salvaged_run(result, salvage):
                    return
                if result != 0:
                    raise decoder.fail(result)
                pixels = frame.width * frame.height
                image = np.empty((frame.height, frame.width), dtype=np.uint8)
                if pixels:
                    ctypes.memmove(image.ctypes.data, frame.indices, pixels)
                palette = np.empty((frame.colors, 3), dtype=np.uint8)
                if frame.colors:
                    ctypes.memmove(palette.ctypes.data, frame.palette, frame.colors * 3)
                yield Frame(image, frame.left, frame.top, frame.delay, frame.disposal,
                            _transparent(frame.transparent), palette, frame.damage)
    finally:
        decoder.close()


def read(src: Source, salvage: bool = False, max_pixels: int = DEFAULT_MAX_PIXELS,
         progress: Optional[Progress] = None) -> np.ndarray:
    """Every frame as shown: an N x H x W x 4 uint8 array (RGBA, alpha 0 or
    255), frame after frame as a browser draws them. salvage, max_pixels
    and progress as for frames()."""
    with _Decoder(src, salvage, max_pixels, progress) as decoder:
        height, width = decoder.shown_size()
        # Room for the frames the open counted, made once and written once,
        # by the decoder, in one call that gives up the GIL once: memory
        # that grows (and with it the process's memory map, which every
        # thread waits on while it changes) costs threads more than work.
        count = decoder.frame_count()
        if max_pixels and height * width > max_pixels:
            count = 0  # refused as too large by the first call
        screens = _screens(count, height, width)
        given = 0
        while True:
            result, got = decoder.composed_into(screens, given)
            given += got
            if result == 0:
                # Room for all counted: a frame the data ends in may follow.
                one = _screens(1, height, width)
                result, got = decoder.composed_into(one, 0)
                if got:
                    screens = np.concatenate((screens[:given], one))
                    given += 1
                    continue
            if result == _native.END_OF_FRAMES or _ends_salvaged_run(result, salvage):
                break
            raise decoder.fail(result)
        return screens if given == len(screens) else screens[:given].copy()


def _screens(count: int, height: int, width: int) -> np.ndarray:
    try:
        return np.empty((count, height, width, 4), dtype=np.uint8)
    except (MemoryError, ValueError) as error:
        raise OutOfMemory(f"out of memory ({count} screens of {width} x {height})") from error


def _comment_text(raw: bytes) -> str:
    # As the tool shows a comment: without one final zero byte, as UTF-8
    # where its bytes are UTF-8, else as ISO-8859-1.
    if raw.endswith(b"\x00"):
        raw = raw[:-1]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# The walk of a file is an export-side call, which runs one at a time in a
# process: the lock keeps this module's threads from being refused.
_walk_lock = threading.Lock()


def _describe(given: _Input, path: bytes) -> Dict[str, Any]:
    found: Dict[str, Any] = {"loop": None, "comments": [], "frames": []}

    def on_screen(_c: Any, version: bytes, width: int, height: int, colors: int,
                  background: int) -> None:
        found.update(version=version.decode("ascii", "replace"), width=width, height=height,
                     colors=colors, background=background)

    def on_loop(_c: Any, count: int) -> None:
        found["loop"] = count

    def on_comment(_c: Any, data: Any, length: int) -> None:
        found["comments"].append(_comment_text(ctypes.string_at(data, length)))

    def on_frame(_c: Any, described: Any) -> None:
        f = described.contents
        found["frames"].append({
            "left": f.left, "top": f.top, "width": f.width, "height": f.height,
            "delay": f.delay, "disposal": f.disposal, "transparent": _transparent(f.transparent),
            "interlaced": bool(f.interlaced), "local_colors": f.colors if f.localTable else 0,
        })

    describer = _native.FileDescriber(None, _native.OnScreen(on_screen), _native.OnLoop(on_loop),
                                      _native.OnComment(on_comment), _native.OnFrame(on_frame))
    whole = ctypes.c_uint64()
    with _walk_lock:
        ctypes.set_errno(0)
        end = _lib.Qv3GifDescribeFile(path, ctypes.byref(describer), ctypes.byref(whole))
        system_error = ctypes.get_errno()
        detail = _native.FailureDetail()
        _lib.Qv3GifLastFailure(ctypes.byref(detail))
    if end == _native.WALK_COMPLETE:
        return found
    if end == _native.WALK_CUT_SHORT:
        raise _errors.make(given.name, CutShort.reason, whole.value)
    if end == _native.WALK_NO_TRAILER:
        raise _errors.make(given.name, NoTrailer.reason)
    if end == _native.WALK_NOT_GIF:
        raise given.open_error(NotAGif.reason, 0)
    reason = detail.reason if detail.reason == Changed.reason else CannotOpen.reason
    raise given.open_error(reason, system_error)


def info(src: Source) -> Dict[str, Any]:
    """What the file holds, without decoding its frames: `version`, the
    screen's `width` and `height`, `colors` of its global table (0 for none),
    `background`, `loop` (the looping extension's count, 0 for ever; None
    without one), `comments` (str: as UTF-8 where their bytes are, else as
    ISO-8859-1; one final zero byte left off) and `frames`, a dict for each:
    left, top, width, height, delay (hundredths), disposal, transparent
    (index or None), interlaced, local_colors (of its own table; 0 for none).
    A file that ends early or is not a GIF raises GifError."""
    given = _Input(src)
    if given.path is not None:
        return _describe(given, given.path)
    # The walk reads files: bytes go to a temporary one first.
    assert given.data is not None
    with tempfile.NamedTemporaryFile(prefix="qv3gif-", suffix=".gif") as file:
        file.write(given.data.tobytes())
        file.flush()
        return _describe(given, os.fsencode(file.name))


# Writing -----------------------------------------------------------------


def _uint8(array: Any, what: str) -> np.ndarray:
    result = np.asarray(array)
    if result.dtype != np.uint8:
        raise TypeError(f"{what} must be uint8, not {result.dtype}")
    return np.ascontiguousarray(result)


def _indexed(item: Any) -> Tuple[np.ndarray, np.ndarray, int]:
    """(indices, palette) or (indices, palette, transparent) checked."""
    if len(item) not in (2, 3):
        raise ValueError("an indexed frame is (indices, palette) or (indices, palette, transparent)")
    indices = _uint8(item[0], "indices")
    palette = _uint8(item[1], "a palette")
    transparent = -1 if len(item) == 2 or item[2] is None else int(item[2])
    if indices.ndim != 2:
        raise ValueError(f"indices must be h x w, not of shape {indices.shape}")
    if palette.ndim != 2 or palette.shape[1] != 3 or not 1 <= palette.shape[0] <= 256:
        raise ValueError(f"a palette must be n x 3 with n from 1 to 256, not {palette.shape}")
    if indices.size and int(indices.max()) >= palette.shape[0]:
        raise ValueError(f"an index is {int(indices.max())}, past the palette's "
                         f"{palette.shape[0]} colors")
    if not -1 <= transparent < palette.shape[0]:
        raise ValueError(f"the transparent index {transparent} is not in the palette")
    return indices, palette, transparent


def _native_frame(indices: np.ndarray, palette: np.ndarray, transparent: int, left: int,
                  top: int, delay: int, disposal: int) -> _native.Frame:
    height, width = indices.shape
    _check_size(width, height, left, top)
    return _native.Frame(left, top, width, height,
                         indices.ctypes.data_as(_native.c_u8p),
                         palette.ctypes.data_as(_native.c_u8p), palette.shape[0], transparent,
                         _check_range(delay, "a delay", 65535), _check_range(disposal, "a disposal", 7),
                         0, 0)


def _check_range(value: int, what: str, most: int) -> int:
    value = int(value)
    if not 0 <= value <= most:
        raise ValueError(f"{what} is 0 to {most}, not {value}")
    return value


def _check_size(width: int, height: int, left: int = 0, top: int = 0) -> None:
    if not (1 <= width <= 65535 and 1 <= height <= 65535):
        raise ValueError(f"a frame is 1 to 65535 pixels wide and high, not {width} x {height}")
    if not (0 <= left and 0 <= top and left + width <= 65535 and top + height <= 65535):
        raise ValueError(f"a frame at {left},{top} reaches past 65535")


def _rgb_or_rgba(image: np.ndarray) -> np.ndarray:
    if image.ndim != 3 or image.shape[2] not in (3, 4):
        raise ValueError(f"an image is H x W x 3 or x 4, not of shape {image.shape}")
    _check_size(image.shape[1], image.shape[0])
    return image


def _reduction(colors: int, dither: bool, alpha_threshold: int) -> _native.Reduction:
    if not 2 <= colors <= 256:
        raise ValueError(f"colors is 2 to 256, not {colors}")
    return _native.Reduction(colors, int(bool(dither)), _check_range(alpha_threshold,
                                                                    "alpha_threshold", 256))


class _Encoder:
    def __init__(self, path: Optional[bytes], name: Optional[str], width: int, height: int,
                 options: _native.EncodeOptions):
        self.name = name
        self.handle = ctypes.c_void_p()
        ctypes.set_errno(0)
        if path is None:
            result = _lib.Qv3GifEncoderToMemory(width, height, options, ctypes.byref(self.handle))
        else:
            result = _lib.Qv3GifEncoderToFile(path, width, height, options,
                                              ctypes.byref(self.handle))
        if result != 0:
            raise _errors.make(name, result, errno=ctypes.get_errno())

    def check(self, result: int, progress: "_Progress") -> None:
        if result != 0:
            system_error = ctypes.get_errno()
            detail = _native.FailureDetail()
            _held.Qv3GifEncoderFailure(self.handle, ctypes.byref(detail))
            raise progress.raise_for(_errors.make(
                self.name, detail.reason or result, detail.frame, detail.width, detail.height,
                errno=system_error))

    def close(self) -> None:
        _lib.Qv3GifEncoderClose(self.handle)


class _Changes:
    """Images made frames: the first reduced whole, each after it the part
    of the screen in which it differs from the image before, reduced only
    where that part has more colors than the reduction allows (what shows
    the same made transparent where that leaves fewer runs of one color).
    A viewer shows each image exactly where nothing was reduced, and within
    the reduction's error where it was: a pixel keeps what was shown of it
    until the image changes it."""

    def __init__(self, width: int, height: int, how: _native.Reduction):
        self.width, self.height, self.how = width, height, how
        self.before: Optional[np.ndarray] = None
        self.indices = np.empty(width * height, dtype=np.uint8)
        self.change = _native.Change()

    def restart(self) -> None:
        # After a frame given as indices, the next image is written whole.
        self.before = None

    def _screen(self, image: np.ndarray) -> np.ndarray:
        """The image as RGBA of the screen's size, placed at 0,0."""
        height, width, channels = image.shape
        if (height, width, channels) == (self.height, self.width, 4):
            return image
        screen = np.zeros((self.height, self.width, 4), dtype=np.uint8)
        if self.before is not None:
            screen[...] = self.before
        screen[:height, :width, :channels] = image
        if channels == 3:
            screen[:height, :width, 3] = 255
        return screen

    def next(self, image: np.ndarray, delay: int) -> _native.Frame:
        after = self._screen(image)
        change = self.change
        stride = self.width * 4
        if self.before is None:
            colors, transparent = ctypes.c_uint32(), ctypes.c_int32()
            result = _lib.Qv3GifReduceRgba(after.ctypes.data, self.width, self.height,
                                           ctypes.byref(self.how), self.indices.ctypes.data,
                                           ctypes.addressof(change.palette), ctypes.byref(colors),
                                           ctypes.byref(transparent), None)
            change.colors = colors.value
            change.transparent = transparent.value
            change.left = change.top = 0
            change.width, change.height = self.width, self.height
        else:
            result = _lib.Qv3GifDifferenceRgba(self.before.ctypes.data, stride, after.ctypes.data,
                                               stride, self.width, self.height,
                                               ctypes.byref(self.how),
                                               _native.DIFFERENCE_FIND_PART,
                                               self.indices.ctypes.data, ctypes.byref(change))
            if result == 0 and change.width == 0:
                # Nothing changed: one pixel as it is.
                result = _lib.Qv3GifDifferenceRgba(None, stride, after.ctypes.data, stride, 1, 1,
                                                   ctypes.byref(self.how),
                                                   _native.DIFFERENCE_OPAQUE,
                                                   self.indices.ctypes.data, ctypes.byref(change))
        if result != 0:
            raise _errors.make(None, result)
        self.before = after
        return _native.Frame(change.left, change.top, change.width, change.height,
                             self.indices.ctypes.data_as(_native.c_u8p),
                             ctypes.cast(change.palette, _native.c_u8p), change.colors,
                             change.transparent, delay, 1, 0, 0)


def write(dst: Union[None, str, "os.PathLike[str]", BinaryIO],
          frames: Union[np.ndarray, Iterable[Any]], delays: Union[int, Sequence[int]] = 10,
          loop: Optional[int] = 0, colors: int = 256, dither: bool = True,
          comment: Union[None, str, bytes] = None, alpha_threshold: int = 128,
          screen: Optional[Tuple[int, int]] = None,
          progress: Optional[Progress] = None) -> Optional[bytes]:
    """Writes an animation; with dst None returns the file as bytes.

    Each frame is an H x W x 3 or H x W x 4 uint8 image (RGB, or RGBA where
    alpha below alpha_threshold is transparent). The first is reduced to at
    most `colors` colors as `qv3gif save` reduces (exactly where it has few
    enough; Floyd-Steinberg where dither); each after it is written as the
    part of the screen in which it differs from the image before, reduced
    the same way only where that part has more colors (images of few
    enough colors make the file `qv3gif make` makes). Or a frame is an
    (indices, palette) or (indices, palette, transparent) tuple, written as
    given; or a raw Frame of frames(..., composed=False), written with its
    own place, delay, disposal and transparency. An N x H x W x C array is N images. `delays` in
    hundredths of a second: one for all, or one for each frame (the last
    going on for the frames after it). loop: 0 for ever, 1 to 65535 times;
    None plays once (no looping extension). One frame makes a single image,
    as `qv3gif save` writes it. Pixels of alpha 0 in an image after the
    first show what the frames before left there, as in any GIF. The
    screen is `screen` (height, width), or as large as the frames reach. A
    path is written beside and moved into place once complete: a failure
    leaves what stood there untouched. progress(done, total) is called as
    rows are encoded (of the frames so far); returning False cancels.
    """
    items = list(frames) if not (isinstance(frames, np.ndarray) and frames.ndim == 3) else [frames]
    if not items:
        raise ValueError("an animation needs at least one frame")
    wanted = [delays] if isinstance(delays, (int, np.integer)) else list(delays)
    if not wanted or len(wanted) > len(items):
        raise ValueError("give one delay, or at most one for each frame")

    # Each frame checked, and made a native frame or an RGBA image, before
    # anything is written.
    prepared: List[Tuple[Optional[_native.Frame], Any]] = []
    width = height = 0
    for index, item in enumerate(items):
        delay = _check_range(wanted[min(index, len(wanted) - 1)], "a delay", 65535)
        if isinstance(item, Frame) and item.palette is not None:
            indices, palette, transparent = _indexed(
                (item.image, item.palette, item.transparent))
            native = _native_frame(indices, palette, transparent, item.left, item.top,
                                   item.delay, item.disposal)
            prepared.append((native, (indices, palette)))
            width = max(width, native.left + native.width)
            height = max(height, native.top + native.height)
        elif isinstance(item, (Frame, np.ndarray)):
            image = _rgb_or_rgba(_uint8(item.image if isinstance(item, Frame) else item,
                                        "an image"))
            prepared.append((None, (image, item.delay if isinstance(item, Frame) else delay)))
            width = max(width, image.shape[1])
            height = max(height, image.shape[0])
        else:
            indices, palette, transparent = _indexed(item)
            native = _native_frame(indices, palette, transparent, 0, 0, delay, 1)
            prepared.append((native, (indices, palette)))
            width = max(width, native.width)
            height = max(height, native.height)

    if screen is not None:
        if not (width <= int(screen[1]) <= 65535 and height <= int(screen[0]) <= 65535):
            raise ValueError(f"a screen of {screen[0]} x {screen[1]} (height, width) does not "
                             f"hold frames that reach {height} x {width}")
        height, width = int(screen[0]), int(screen[1])
    if isinstance(comment, str):
        comment = comment.encode("utf-8")
    if comment is not None and b"\x00" in comment:
        raise ValueError("a comment holds no zero byte")
    options = _native.EncodeOptions()
    options.size = ctypes.sizeof(options)
    options.loopCount = -1 if loop is None else _check_range(loop, "loop", 65535)
    options.comment = comment
    options.reduction = _reduction(colors, dither, alpha_threshold)
    # Images get the tables make and save give them; indexed frames come
    # back with the indices given.
    if all(native is None for native, _ in prepared):
        options.flags = _native.ENCODE_SMALL_TABLES
    hook = _Progress(progress)
    options.progress = hook.hook

    to_memory = dst is None or hasattr(dst, "write")
    path = None if to_memory else os.fsencode(os.fspath(dst))  # type: ignore[arg-type]
    name = None if path is None else os.fsdecode(path)
    encoder = _Encoder(path, name, width, height, options)
    try:
        images = _Changes(width, height, options.reduction)
        for native, parts in prepared:
            if native is None:
                native = images.next(*parts)
            else:
                images.restart()
            encoder.check(_lib.Qv3GifEncoderAddFrame(encoder.handle, ctypes.byref(native)), hook)
        data = _native.c_u8p()
        length = ctypes.c_size_t()
        encoder.check(_lib.Qv3GifEncoderFinish(encoder.handle, ctypes.byref(data),
                                               ctypes.byref(length)), hook)
        result = ctypes.string_at(data, length.value) if to_memory else None
    finally:
        encoder.close()
    if dst is not None and result is not None:
        dst.write(result)  # type: ignore[union-attr]
        return None
    return result


def _reduce(image: np.ndarray, colors: int, dither: bool,
            alpha_threshold: int) -> Tuple[np.ndarray, np.ndarray, int]:
    """An RGB or RGBA image as indices, palette and transparent index."""
    if image.shape[2] == 3:
        rgba = np.empty(image.shape[:2] + (4,), dtype=np.uint8)
        rgba[..., :3] = image
        rgba[..., 3] = 255
        image = rgba
    height, width = image.shape[:2]
    indices = np.empty((height, width), dtype=np.uint8)
    palette = np.empty((256, 3), dtype=np.uint8)
    count, transparent = ctypes.c_uint32(), ctypes.c_int32()
    how = _reduction(colors, dither, alpha_threshold)
    result = _lib.Qv3GifReduceRgba(image.ctypes.data, width, height, ctypes.byref(how),
                                   indices.ctypes.data, palette.ctypes.data, ctypes.byref(count),
                                   ctypes.byref(transparent), None)
    if result != 0:
        raise _errors.make(None, result)
    return indices, palette[: count.value].copy(), transparent.value


def append(path: Union[str, "os.PathLike[str]"], frame: Any, delay: Optional[int] = None,
           disposal: Optional[int] = None, left: int = 0, top: int = 0,
           comment: Union[None, str, bytes] = None, colors: int = 256, dither: bool = True,
           alpha_threshold: int = 128, progress: Optional[Progress] = None) -> int:
    """Adds `frame` as the new last frame of the GIF at `path`, keeping
    every byte before its trailer (as `qv3gif append` does): an H x W x 3
    or x 4 uint8 image (reduced as write() reduces it), or an (indices,
    palette[, transparent]) pair written as given, placed at left, top.
    delay None takes the delay of the file's last frame; disposal None
    keeps the frame (1). A comment follows the frame. Where no file is, a
    GIF of the frame alone is made (looping for ever). Returns the number
    of frames the file now has. On failure the file is as it was.
    progress(done, total) is called as the frame is encoded and before
    each step that changes the file; returning False cancels."""
    if not _native.has_append:
        raise NotImplementedError(f"{_native.path} has no Qv3GifAppendFrame: it predates append")
    if isinstance(frame, Frame):
        frame = frame.image if frame.palette is None else (frame.image, frame.palette,
                                                            frame.transparent)
    if isinstance(frame, np.ndarray):
        image = _rgb_or_rgba(_uint8(frame, "an image"))
        indices, palette, transparent = _reduce(image, colors, dither, alpha_threshold)
    else:
        indices, palette, transparent = _indexed(frame)
    native = _native_frame(indices, palette, transparent, left, top,
                           0 if delay is None else delay, 1 if disposal is None else disposal)
    if isinstance(comment, str):
        comment = comment.encode("utf-8")
    options = _native.AppendOptions()
    options.size = ctypes.sizeof(options)
    options.flags = _native.APPEND_CREATE | (_native.APPEND_LAST_DELAY if delay is None else 0)
    options.comment = comment
    hook = _Progress(progress)
    options.progress = hook.hook
    report = _native.AppendReport()
    report.size = ctypes.sizeof(report)
    encoded = os.fsencode(os.fspath(path))
    name = os.fsdecode(encoded)
    result = _lib.Qv3GifAppendFrame(encoded, ctypes.byref(native), ctypes.byref(options),
                                    ctypes.byref(report))
    if result != 0:
        failure = report.failure
        if report.event == _native.APPEND_NOT_REGULAR:
            words = (os.strerror(errno.EISDIR) if os.path.isdir(encoded)
                     else "it is not a regular file")
            error: GifError = CannotOpen(f"{name}: {words}")
        else:
            error = _errors.make(name, failure.reason or result, failure.frame, failure.width,
                                 failure.height, errno=report.systemError)
        if report.undoFailed:
            error.args = (error.args[0] + " (a failed write could not be taken back: the file "
                          "may differ)",)
        raise hook.raise_for(error)
    return int(report.framesBefore) + 1


from . import batch  # noqa: E402,F401  (qv3gif.batch, which uses the calls above)
