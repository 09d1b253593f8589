// An indexed frame of the host's (Qv3GifFrame) as the writer takes it: the
// checks that the encoder and the append make of one, and its DIB.
#ifndef QV3GIF_INDEXED_FRAME_H
#define QV3GIF_INDEXED_FRAME_H

#include "qv3gif_frames.h"

#include <cstdint>

// Whether the frame is one the writer takes: its indices and palette
// there, 1 to 256 colors, every index below them, a transparent index
// among them (or -1), disposal 0 to 7, interlaced 0 or 1, within 65535
// pixels and, unless `screenWidth` is 0, within that screen.
bool IndexedFrameTaken(const Qv3GifFrame &frame, uint32_t screenWidth, uint32_t screenHeight);

// The palette DIB of a frame it takes: 1, 4 or 8 bits for up to 2, 16 or
// 256 colors, rows bottom first; null without memory.
HGLOBAL IndexedFrameDib(const Qv3GifFrame &frame);

#endif
