// The end finder of qv3gif_decode.h: the read layer's GifEndFinder behind
// a C handle.
#include "qv3gif_decode.h"

#include "read.h"

#include <new>

// Lets C callers make a GifEndFinder on the heap, feed it a GIF's bytes in pieces and free it. The
// finder inside the handle carries the state from one feed to the next, and each feed answers with
// that state as a result code.
struct Qv3GifEndFinder {
    GifEndFinder finder;
};

extern "C" QV3GIF_API int32_t Qv3GifEndFinderNew(Qv3GifEndFinder **finder) {
    if (finder == nullptr) return Qv3GifFailureBadCall;
    *finder = new (std::nothrow) Qv3GifEndFinder;
    return *finder != nullptr ? Qv3GifFailureNone : Qv3GifFailureOutOfMemory;
}

extern "C" QV3GIF_API int32_t Qv3GifEndFinderFeed(Qv3GifEndFinder *finder, const uint8_t *bytes,
                                                  size_t length, size_t *used) {
    if (used != nullptr) *used = 0;
    if (finder == nullptr || (bytes == nullptr && length > 0)) return Qv3GifFailureBadCall;
    // Once the end is found, further bytes are left alone: used is 0 and the answer is
    // Qv3GifEndOfFrames again.
    const bool ended = finder->finder.state() == GifEndFinder::Found;
    const size_t taken = ended ? 0 : finder->finder.Feed(bytes, length);
    if (used != nullptr) *used = taken;
    switch (finder->finder.state()) {
    case GifEndFinder::Found:
        return Qv3GifEndOfFrames;
    case GifEndFinder::NotGif:
        return Qv3GifFailureNotGif;
    default:
        return Qv3GifFailureNone;
    }
}

extern "C" QV3GIF_API void Qv3GifEndFinderFree(Qv3GifEndFinder *finder) {
    delete finder;
}
