"""Why a call failed: one exception class for each of the library's reasons."""

from __future__ import annotations

import os
from typing import Dict, Optional, Type


class GifError(Exception):
    """A GIF could not be read or written. `reason` is the library's
    Qv3GifFailure value, `frame` the frame it concerns (where one does)."""

    reason = -1

    def __init__(self, message: str, frame: Optional[int] = None):
        super().__init__(message)
        self.frame = frame


class CannotOpen(GifError, OSError):
    """The file cannot be opened or read."""

    reason = 1


class NotAGif(GifError):
    """No GIF87a or GIF89a signature and screen."""

    reason = 2


class CutShort(GifError):
    """The data ends inside a frame."""

    reason = 3


class NoTrailer(GifError):
    """The data ends between blocks, before the trailer."""

    reason = 4


class NoSuchFrame(GifError):
    reason = 5


class NoPixels(GifError):
    """A frame is 0 wide or high."""

    reason = 6


class Damaged(GifError):
    """A frame's image data is damaged."""

    reason = 7


class TooLarge(GifError):
    """A frame or screen of more pixels than allowed, or a file of 4 GB or more."""

    reason = 8


class OutOfMemory(GifError, MemoryError):
    reason = 9


class Cancelled(GifError):
    reason = 10


class Changed(GifError):
    """Another writer changed the file while it was read."""

    reason = 11


class Fault(GifError):
    reason = 12


class CannotWrite(GifError, OSError):
    """The file, or the one beside it, cannot be made or written."""

    reason = 13


class BadCall(GifError, ValueError):
    """The library refused what it was given."""

    reason = 14


_BY_REASON: Dict[int, Type[GifError]] = {
    cls.reason: cls
    for cls in (
        CannotOpen, NotAGif, CutShort, NoTrailer, NoSuchFrame, NoPixels, Damaged, TooLarge,
        OutOfMemory, Cancelled, Changed, Fault, CannotWrite, BadCall,
    )
}


def _looks_like(head: bytes) -> str:
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return " (it is a PNG file)"
    if head.startswith(b"\xff\xd8\xff"):
        return " (it is a JPEG file)"
    if head.startswith(b"BM"):
        return " (it is a BMP file)"
    if not head:
        return " (it is empty)"
    return ""


def pixel_limit(what: str, pixels: int, limit: int) -> str:
    return (f"{what} has {pixels} pixels, more than the limit of {limit} "
            "(max_pixels=N changes it; 0: no limit)")


def words(reason: int, frame: int, width: int, height: int, errno: int, head: bytes,
          limit: int) -> str:
    """The reason in the words of the qv3gif tool."""
    if reason == CannotOpen.reason:
        return os.strerror(errno) if errno else "the file cannot be read"
    if reason == CannotWrite.reason:
        return "cannot write: " + os.strerror(errno) if errno else "cannot write the file"
    if reason == NotAGif.reason:
        return "not a GIF file" + _looks_like(head)
    if reason == CutShort.reason:
        return f"cut short in frame {frame}"
    if reason == NoTrailer.reason:
        return "no trailer"
    if reason == NoSuchFrame.reason:
        return "it has no frames" if frame == 0 else f"no such frame: its frames are 0 to {frame - 1}"
    if reason == NoPixels.reason:
        return f"frame {frame} has no pixels (it is {width} x {height})"
    if reason == Damaged.reason:
        return f"damaged image data in frame {frame}"
    if reason == TooLarge.reason:
        if limit and width * height > limit:
            return pixel_limit(f"frame {frame}", width * height, limit)
        if limit:
            return (f"a frame or the screen has more pixels than the limit of {limit} "
                    "(max_pixels=N changes it; 0: no limit), or the file takes 4 GB or more")
        return "too large: a frame's image would take more than 4 GB"
    if reason == OutOfMemory.reason:
        return "out of memory"
    if reason == Cancelled.reason:
        return "cancelled"
    if reason == Changed.reason:
        return "the file changed while it was read"
    if reason == Fault.reason:
        return "a memory fault ended the read (the file was cut short meanwhile)"
    if reason == BadCall.reason:
        return "the module refused the call: it was given what it does not take"
    return f"failure {reason}"


def make(name: Optional[str], reason: int, frame: int = 0, width: int = 0, height: int = 0,
         errno: int = 0, head: bytes = b"", limit: int = 0) -> GifError:
    """The exception for a Qv3GifFailure, its message `name: words`."""
    text = words(reason, frame, width, height, errno, head, limit)
    cls = _BY_REASON.get(reason, GifError)
    framed = reason in (CutShort.reason, Damaged.reason, NoPixels.reason)
    error = cls(f"{name}: {text}" if name else text, frame if framed else None)
    if isinstance(error, OSError) and errno:
        error.errno = errno
    return error
