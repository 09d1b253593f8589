// The host interface: the read layer's whole-file description and frame
// run, and the write layer's animation, in C, one call at a time like the
// exports.
#include "qv3gif_host.h"

#include "one_call_at_a_time.h"
#include "read.h"
#include "write.h"

#include <exception>

namespace {

struct DescribeCall {
    const Qv3GifFileDescriber *host;
};

Qv3GifFrameDescription ForHost(const GifFrameDescription &frame) {
    return {frame.left,
            frame.top,
            frame.width,
            frame.height,
            frame.bitsPerPixel,
            frame.colors,
            uint8_t(frame.localTable ? 1 : 0),
            uint8_t(frame.interlaced ? 1 : 0),
            frame.delay,
            frame.disposal,
            frame.transparent};
}

struct WantedCall {
    Qv3GifFrameWanted wanted;
    void *context;
};

int32_t AskHost(const SequenceFrame &frame, SequenceReports &, void *context) {
    const auto &call = *static_cast<const WantedCall *>(context);
    const Qv3GifFrameShape shape = {frame.width, frame.height, frame.bitCount,
                                    uint8_t(frame.interlaced ? 1 : 0)};
    const int32_t wish = call.wanted(call.context, &shape);
    return wish == Qv3GifFrameCountOnly  ? SequenceCountOnly
           : wish == Qv3GifFramePassOver ? SequencePassOver
           : wish == Qv3GifFrameSalvage  ? SequenceSalvage
                                         : SequenceDecode;
}

} // namespace

extern "C" QV3GIF_API int32_t WINAPI Qv3GifDescribeFile(const char *path,
                                                        const Qv3GifFileDescriber *describer,
                                                        uint64_t *frames) {
    uint64_t met = 0;
    const ExportCall exclusive;
    int32_t end = Qv3GifWalkUnreadable;
    if (exclusive.entered()) {
        static const Qv3GifFileDescriber none = {};
        DescribeCall call = {describer != nullptr ? describer : &none};
        const GifFileDescriber inner = {
            &call,
            call.host->screen == nullptr
                ? nullptr
                : +[](void *c, const char *version, uint16_t width, uint16_t height,
                      uint32_t colors, uint8_t background) {
                      const auto &host = *static_cast<DescribeCall *>(c)->host;
                      host.screen(host.context, version, width, height, colors, background);
                  },
            call.host->loop == nullptr ? nullptr
                                       : +[](void *c, uint16_t count) {
                                             const auto &host = *static_cast<DescribeCall *>(c)->host;
                                             host.loop(host.context, count);
                                         },
            call.host->comment == nullptr
                ? nullptr
                : +[](void *c, const uint8_t *bytes, uint32_t length) {
                      const auto &host = *static_cast<DescribeCall *>(c)->host;
                      host.comment(host.context, bytes, length);
                  },
            call.host->frame == nullptr
                ? nullptr
                : +[](void *c, const GifFrameDescription &frame) {
                      const auto &host = *static_cast<DescribeCall *>(c)->host;
                      const Qv3GifFrameDescription described = ForHost(frame);
                      host.frame(host.context, &described);
                  }};
        end = DescribeGifFile(path, inner, met);
    }
    if (frames != nullptr) *frames = met;
    return end;
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifOpenFrames(const char *path) {
    const ExportCall exclusive;
    return exclusive.entered() ? OpenFrameSequence(path) : 0;
}

extern "C" QV3GIF_API HGLOBAL WINAPI Qv3GifNextFrame(int32_t quiet, Qv3GifFrameWanted wanted,
                                                     void *context, int32_t *ended) {
    int32_t end = Qv3GifFrameGiven;
    HGLOBAL dib = nullptr;
    const ExportCall exclusive;
    if (exclusive.entered()) {
        WantedCall call = {wanted, context};
        dib = NextSequenceFrame(quiet, end, wanted != nullptr ? AskHost : nullptr,
                                wanted != nullptr ? &call : nullptr);
    }
    if (ended != nullptr) *ended = end;
    return dib;
}

extern "C" QV3GIF_API void WINAPI Qv3GifCloseFrames(void) {
    const ExportCall exclusive;
    if (exclusive.entered()) CloseFrameSequence();
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifWriteAnimation(const char *path, uint32_t frameCount,
                                                          uint16_t loopCount, const char *comment,
                                                          Qv3GifFrameSource next, void *context) {
    SetErrorStatus(StatusFailed);
    const ExportCall exclusive;
    if (!exclusive.entered() || next == nullptr) return 0;
    struct Source {
        Qv3GifFrameSource next;
        void *context;
    } source = {next, context};
    const int32_t written = WriteAnimation(
        path, frameCount, loopCount, comment,
        [](void *c, uint32_t index, AnimationFrame *frame) -> int32_t {
            const auto &host = *static_cast<Source *>(c);
            Qv3GifFrameToWrite given = {};
            // An exception from a host's source (out of memory) fails the
            // call, which then removes its new file; none goes on through C.
            try {
                if (!host.next(host.context, index, &given)) return 0;
            } catch (const std::exception &) {
                return 0;
            }
            *frame = {given.dib,   given.delay, given.interlaced, given.transparent, given.red,
                      given.green, given.blue,  given.disposal,   given.left,        given.top};
            return 1;
        },
        &source);
    if (written) SetErrorStatus(StatusOk);
    return written;
}

extern "C" QV3GIF_API HGLOBAL WINAPI Qv3GifSaveToMemory(HGLOBAL dib, int32_t interlaced,
                                                        int32_t transparent, int32_t red,
                                                        int32_t green, int32_t blue,
                                                        const char *comment, uint32_t *length) {
    SetErrorStatus(StatusFailed);
    if (length != nullptr) *length = 0;
    const ExportCall exclusive;
    if (!exclusive.entered() || length == nullptr) return nullptr;
    if (GetImageKind(dib).bitsPerPixel >= 16) {
        SetErrorStatus(StatusUnsupportedImage);
        return nullptr;
    }
    const GifSaveParams params = {"",   dib,         interlaced, transparent, red, green,
                                  blue, WriteSingle, 0,          comment,     0,   1};
    HGLOBAL gif = WriteSingleImageToMemory(params, *length);
    if (gif != nullptr) SetErrorStatus(StatusOk);
    return gif;
}

extern "C" QV3GIF_API uint32_t WINAPI Qv3GifLastFrameDamage(void) {
    return LastDecodeDamage();
}

// The host interface's reasons are the read layer's, value for value.
constexpr bool SameReason(Qv3GifFailure host, FailureReason read) {
    return static_cast<int32_t>(host) == static_cast<int32_t>(read);
}
static_assert(SameReason(Qv3GifFailureCannotOpen, FailureCannotOpen) &&
              SameReason(Qv3GifFailureNotGif, FailureNotGif) &&
              SameReason(Qv3GifFailureCutShort, FailureCutShort) &&
              SameReason(Qv3GifFailureNoTrailer, FailureNoTrailer) &&
              SameReason(Qv3GifFailureNoSuchFrame, FailureNoSuchFrame) &&
              SameReason(Qv3GifFailureNoPixels, FailureNoPixels) &&
              SameReason(Qv3GifFailureDamaged, FailureDamaged) &&
              SameReason(Qv3GifFailureTooLarge, FailureTooLarge) &&
              SameReason(Qv3GifFailureOutOfMemory, FailureOutOfMemory) &&
              SameReason(Qv3GifFailureCancelled, FailureCancelled) &&
              SameReason(Qv3GifFailureChanged, FailureChanged) &&
              SameReason(Qv3GifFailureFault, FailureFault) &&
              SameReason(Qv3GifFailureCannotWrite, FailureCannotWrite));

extern "C" QV3GIF_API int32_t WINAPI Qv3GifLastFailure(Qv3GifFailureDetail *detail) {
    const FailureRecord &failure = LastFailure();
    if (detail != nullptr) *detail = {failure.reason, failure.frame, failure.width, failure.height};
    return failure.reason;
}
