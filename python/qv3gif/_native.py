"""The library's handle interface, as ctypes declares it.

The structures follow qv3gif_frames.h, qv3gif_decode.h, qv3gif_encode.h,
qv3gif_host.h and qv3gif_append.h field for field. ctypes.CDLL gives up the
GIL for the length of every foreign call, so a decode or an encode made of
such calls lets other threads run.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import List, Optional

c_u8p = ctypes.POINTER(ctypes.c_uint8)
Progress = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)

END_OF_FRAMES = 100


class Frame(ctypes.Structure):
    _fields_ = [
        ("left", ctypes.c_uint16),
        ("top", ctypes.c_uint16),
        ("width", ctypes.c_uint16),
        ("height", ctypes.c_uint16),
        ("indices", c_u8p),
        ("palette", c_u8p),
        ("colors", ctypes.c_uint32),
        ("transparent", ctypes.c_int32),
        ("delay", ctypes.c_uint16),
        ("disposal", ctypes.c_uint8),
        ("interlaced", ctypes.c_uint8),
        ("damage", ctypes.c_uint32),
    ]


class Screen(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint16),
        ("height", ctypes.c_uint16),
        ("gif89a", ctypes.c_uint8),
        ("background", ctypes.c_uint8),
        ("globalColors", ctypes.c_uint32),
        ("globalPalette", c_u8p),
        ("loopCount", ctypes.c_int32),
    ]


class FailureDetail(ctypes.Structure):
    _fields_ = [
        ("reason", ctypes.c_int32),
        ("frame", ctypes.c_uint64),
        ("width", ctypes.c_uint16),
        ("height", ctypes.c_uint16),
    ]


class DecodeOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("salvage", ctypes.c_uint32),
        ("maxPixels", ctypes.c_uint64),
        ("progress", Progress),
        ("context", ctypes.c_void_p),
    ]


class Reduction(ctypes.Structure):
    _fields_ = [
        ("colors", ctypes.c_uint32),
        ("dither", ctypes.c_uint32),
        ("alphaThreshold", ctypes.c_uint32),
    ]


class EncodeOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("loopCount", ctypes.c_int32),
        ("comment", ctypes.c_char_p),
        ("progress", Progress),
        ("context", ctypes.c_void_p),
        ("flags", ctypes.c_uint32),
        ("reduction", Reduction),
        ("wholeFrames", ctypes.c_uint32),
    ]


ENCODE_ONE_FRAME_ANIMATED = 1
ENCODE_SMALL_TABLES = 2  # tables as small as the indices need, as make and save write them


class Change(ctypes.Structure):
    _fields_ = [
        ("left", ctypes.c_uint32),
        ("top", ctypes.c_uint32),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("colors", ctypes.c_uint32),
        ("transparent", ctypes.c_int32),
        ("palette", ctypes.c_uint8 * 768),
    ]


DIFFERENCE_FIND_PART = 1
DIFFERENCE_OPAQUE = 2


class AppendOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("comment", ctypes.c_char_p),
        ("progress", Progress),
        ("context", ctypes.c_void_p),
    ]


APPEND_LAST_DELAY = 1
APPEND_CREATE = 2
APPEND_NOT_REGULAR = 1


class AppendReport(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("framesBefore", ctypes.c_uint64),
        ("rewritten", ctypes.c_uint32),
        ("undoFailed", ctypes.c_uint32),
        ("failure", FailureDetail),
        ("systemError", ctypes.c_uint32),
        ("event", ctypes.c_uint32),
        ("strayByteAt", ctypes.c_uint64),
    ]


class FrameDescription(ctypes.Structure):
    _fields_ = [
        ("left", ctypes.c_uint16),
        ("top", ctypes.c_uint16),
        ("width", ctypes.c_uint16),
        ("height", ctypes.c_uint16),
        ("bitsPerPixel", ctypes.c_uint16),
        ("colors", ctypes.c_uint32),
        ("localTable", ctypes.c_uint8),
        ("interlaced", ctypes.c_uint8),
        ("delay", ctypes.c_uint16),
        ("disposal", ctypes.c_uint8),
        ("transparent", ctypes.c_int32),
    ]


OnScreen = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint16,
                            ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint8)
OnLoop = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint16)
OnComment = ctypes.CFUNCTYPE(None, ctypes.c_void_p, c_u8p, ctypes.c_uint32)
OnFrame = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(FrameDescription))


class FileDescriber(ctypes.Structure):
    _fields_ = [
        ("context", ctypes.c_void_p),
        ("screen", OnScreen),
        ("loop", OnLoop),
        ("comment", OnComment),
        ("frame", OnFrame),
    ]


WALK_COMPLETE, WALK_NOT_GIF, WALK_CUT_SHORT, WALK_NO_TRAILER, WALK_UNREADABLE = range(5)

_NAME = "libQv3Gif.so"
# Build trees of the repository, release builds first: the sanitized one
# loads only where the sanitizer's runtime was preloaded.
_PRESETS = ("release", "clang-release", "test")


def candidates() -> List[str]:
    """Where the library is looked for when QV3GIF_LIBRARY is not set, in order."""
    found: List[str] = []
    root = Path(__file__).resolve().parent.parent.parent
    if (root / "CMakeLists.txt").is_file():
        found += [str(root / "build" / p / "lib" / _NAME) for p in _PRESETS]
    system = ctypes.util.find_library("Qv3Gif")
    if system:
        found.append(system)
    for prefix in dict.fromkeys((sys.prefix, "/usr/local", "/usr")):
        found.append(os.path.join(prefix, "lib", _NAME))
    return found


def _load() -> ctypes.CDLL:
    given = os.environ.get("QV3GIF_LIBRARY")
    if given:
        try:
            return ctypes.CDLL(given, use_errno=True)
        except OSError as error:
            raise ImportError(f"QV3GIF_LIBRARY={given} cannot be loaded: {error}") from error
    tried = []
    for place in candidates():
        if os.sep in place and not os.path.exists(place):
            continue
        try:
            return ctypes.CDLL(place, use_errno=True)
        except OSError as error:
            tried.append(f"{place} ({error})")
    raise ImportError(
        "libQv3Gif.so was not found: build it (cmake --preset release), install it, or set "
        "QV3GIF_LIBRARY to its path" + ("; could not load " + ", ".join(tried) if tried else "")
    )


def _declare(lib: ctypes.CDLL, name: str, result, *arguments) -> None:
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)


lib = _load()
path: Optional[str] = getattr(lib, "_name", None)
# The same library, its calls made with the GIL held: for calls that only
# read a few fields of a handle. Giving the GIL up and taking it back costs
# more than such a call, and where other threads wait for the GIL the
# caller waits its turn to get it back.
held = ctypes.PyDLL(path) if path else lib

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_p = ctypes.POINTER
_Decoder = ctypes.c_void_p
_Encoder = ctypes.c_void_p

_declare(lib, "Qv3GifDecoderOpenFile", _i32, ctypes.c_char_p, _p(DecodeOptions), _p(_Decoder))
_declare(
    lib, "Qv3GifDecoderOpenMemory", _i32, ctypes.c_void_p, ctypes.c_size_t,
    _p(DecodeOptions), _p(_Decoder),
)
_declare(lib, "Qv3GifDecoderScreen", _i32, _Decoder, _p(Screen))
_declare(lib, "Qv3GifDecoderCommentCount", _i32, _Decoder, _p(_u32))
_declare(lib, "Qv3GifDecoderComment", _i32, _Decoder, _u32, _p(c_u8p), _p(_u32))
_declare(lib, "Qv3GifDecoderNextFrame", _i32, _Decoder, _p(Frame))
_declare(held, "Qv3GifDecoderShownSize", _i32, _Decoder, _p(_u32), _p(_u32))
_declare(
    lib, "Qv3GifDecoderNextComposedInto", _i32, _Decoder, _p(Frame), ctypes.c_void_p,
    ctypes.c_size_t,
)
_declare(held, "Qv3GifDecoderFailure", _i32, _Decoder, _p(FailureDetail))
# Every frame of a file as shown in one call: the GIL given up once a file.
_declare(lib, "Qv3GifDecoderNextComposedMany", _i32, _Decoder, _p(Frame), _u32, ctypes.c_void_p,
         ctypes.c_size_t, _p(_u32))
_declare(held, "Qv3GifDecoderFrameCount", _i32, _Decoder, _p(_u32))
_declare(lib, "Qv3GifDecoderClose", None, _Decoder)

_declare(lib, "Qv3GifEncoderToFile", _i32, ctypes.c_char_p, _u32, _u32, _p(EncodeOptions),
         _p(_Encoder))
_declare(lib, "Qv3GifEncoderToMemory", _i32, _u32, _u32, _p(EncodeOptions), _p(_Encoder))
_declare(lib, "Qv3GifEncoderAddFrame", _i32, _Encoder, _p(Frame))
_declare(lib, "Qv3GifEncoderFinish", _i32, _Encoder, _p(c_u8p), _p(ctypes.c_size_t))
_declare(held, "Qv3GifEncoderFailure", _i32, _Encoder, _p(FailureDetail))
_declare(lib, "Qv3GifEncoderClose", None, _Encoder)

_declare(
    lib, "Qv3GifReduceRgba", _i32, ctypes.c_void_p, _u32, _u32, _p(Reduction), ctypes.c_void_p,
    ctypes.c_void_p, _p(_u32), _p(_i32), _p(_u32),
)
_declare(
    lib, "Qv3GifDifferenceRgba", _i32, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
    ctypes.c_size_t, _u32, _u32, _p(Reduction), _u32, ctypes.c_void_p, _p(Change),
)

_declare(lib, "Qv3GifDescribeFile", _i32, ctypes.c_char_p, _p(FileDescriber),
         _p(ctypes.c_uint64))
_declare(lib, "Qv3GifLastFailure", _i32, _p(FailureDetail))

# The lossless append came after the handles: a library without it still
# serves everything else.
has_append = hasattr(lib, "Qv3GifAppendFrame")
if has_append:
    _declare(lib, "Qv3GifAppendFrame", _i32, ctypes.c_char_p, _p(Frame), _p(AppendOptions),
             _p(AppendReport))
