// The host interface: the read layer's whole-file description and frame
// run, and the write layer's animation, in C, one call at a time like the
// exports.
#include "qv3gif_host.h"

#include "fault_guarded.h"
#include "one_call_at_a_time.h"
#include "read.h"
#include "write.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace {

// What a host's frame source gives: 1, 0, or -1 when it threw (out of
// memory in a C++ host). No exception goes on through C: the call fails,
// and removes its new file.
int32_t AskFrameSource(Qv3GifFrameSource next, void *context, uint32_t index,
                       Qv3GifFrameToWrite *frame) {
#if defined(__cpp_exceptions)
    try {
        // Any answer but 0 becomes 1, so a host that returns -1 for yes is not taken for one that
        // threw.
        return next(context, index, frame) != 0 ? 1 : 0;
    } catch (const std::bad_alloc &) {
        // Only running out of memory leaves a reason here; any other exception gives -1 alone.
        NoteFailure(ModuleFailure(), FailureOutOfMemory);
    } catch (...) {
    }
    return -1;
#else
    return next(context, index, frame) != 0 ? 1 : 0;
#endif
}

// The host's hooks are its own code: each runs outside the fault guard, so
// that a fault in one reaches the host's own handlers, as in its progress
// hooks.
struct DescribeCall {
    // Points at an empty record where the caller gave none, so the hooks can be tested without
    // testing the record first.
    const Qv3GifFileDescriber *host;
    // Points at the call's own copy, in which hooks beyond the host's stated size are null.
    const Qv3GifBlockDescriber *blocks;
};

// The values go by position, so their order must follow the members of Qv3GifFrameDescription.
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

// What the host's wish makes of a frame, asked with its shape.
RunFrameMade AskHost(Qv3GifFrameWanted wanted, void *context, const SequenceFrame &frame) {
    // The shape lives only as long as this call: a host that wants it later must copy it within
    // the hook.
    const Qv3GifFrameShape shape = {
        frame.width, frame.height, frame.bitCount, uint8_t(frame.interlaced ? 1 : 0),
        frame.left,  frame.top,    frame.disposal, frame.transparent};
    const int32_t wish = wanted(context, &shape);
    // An answer that is none of the three named wishes has the frame decoded.
    return wish == Qv3GifFrameCountOnly  ? RunFrameMade::Counted
           : wish == Qv3GifFramePassOver ? RunFrameMade::PassedOver
           : wish == Qv3GifFrameSalvage  ? RunFrameMade::Salvaged
                                         : RunFrameMade::Decoded;
}

} // namespace

extern "C" QV3GIF_API int32_t WINAPI Qv3GifDescribeFile(const char *path,
                                                        const Qv3GifFileDescriber *describer,
                                                        uint64_t *frames) {
    return Qv3GifDescribeBlocks(path, describer, nullptr, frames, nullptr);
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifDescribeBlocks(const char *path,
                                                          const Qv3GifFileDescriber *describer,
                                                          const Qv3GifBlockDescriber *blocks,
                                                          uint64_t *frames, uint64_t *trailing) {
    uint64_t met = 0;
    GifFileEnd found;
    const ExportCall exclusive;
    // A refused call does no work but still fills its outputs from these starting values: no
    // frames, nothing trailing, and an unreadable walk.
    int32_t end = Qv3GifWalkUnreadable;
    // Failure is set first and StatusOk only after a complete walk, so any other end reports
    // failure. A refused call leaves the status alone.
    if (exclusive.entered()) SetErrorStatus(StatusFailed);
    if (exclusive.entered() && path == nullptr) NoteFailure(ModuleFailure(), FailureBadCall);
    if (exclusive.entered() && path != nullptr) {
        static const Qv3GifFileDescriber none = {};
        // The host's record as far as its size says; the rest null.
        Qv3GifBlockDescriber more = {};
        // The smaller of the two sizes is copied: a shorter record leaves the later hooks null,
        // and a longer one cannot run past the end of more.
        if (blocks != nullptr)
            std::memcpy(&more, blocks, std::min<size_t>(blocks->size, sizeof more));
        // Its address is the context of the hooks below, so it must outlive the walk.
        DescribeCall call = {describer != nullptr ? describer : &none, &more};
        // Hooks go by position, and one the host left null stays null here. The lambdas capture
        // nothing, so that the plus sign can turn them into plain function pointers; what they
        // need reaches them through c.
        const GifFileDescriber inner = {
            &call,
            call.host->screen == nullptr
                ? nullptr
                : +[](void *c, const char *version, uint16_t width, uint16_t height,
                      uint32_t colors, uint8_t background) {
                      const auto &host = *static_cast<DescribeCall *>(c)->host;
                      OutsideGuard([&] {
                          host.screen(host.context, version, width, height, colors, background);
                      });
                  },
            call.host->loop == nullptr ? nullptr
                                       : +[](void *c, uint16_t count) {
                                             const auto &host = *static_cast<DescribeCall *>(c)->host;
                                             OutsideGuard([&] { host.loop(host.context, count); });
                                         },
            call.host->comment == nullptr
                ? nullptr
                : +[](void *c, const uint8_t *bytes, uint32_t length) {
                      const auto &host = *static_cast<DescribeCall *>(c)->host;
                      OutsideGuard([&] { host.comment(host.context, bytes, length); });
                  },
            call.host->frame == nullptr
                ? nullptr
                : +[](void *c, const GifFrameDescription &frame) {
                      const auto &host = *static_cast<DescribeCall *>(c)->host;
                      // Built before leaving the guard, and gone once the hook returns: the host
                      // gets a pointer to a local.
                      const Qv3GifFrameDescription described = ForHost(frame);
                      OutsideGuard([&] { host.frame(host.context, &described); });
                  },
            more.extension == nullptr
                ? nullptr
                : +[](void *c, uint8_t label, const uint8_t *identifier, uint32_t length) {
                      // The block hooks get the context of the block record, not that of the
                      // describer, so a host that uses both must set both.
                      const auto &host = *static_cast<DescribeCall *>(c)->blocks;
                      OutsideGuard(
                          [&] { host.extension(host.context, label, identifier, length); });
                  },
            more.cut == nullptr
                ? nullptr
                : +[](void *c, const GifFrameDescription &frame, bool placed) {
                      const auto &host = *static_cast<DescribeCall *>(c)->blocks;
                      const Qv3GifFrameDescription described = ForHost(frame);
                      OutsideGuard([&] { host.cut(host.context, &described, placed ? 1 : 0); });
                  }};
        end = DescribeGifFile(ModuleReadContext(), path, inner, met, &found);
        if (end == Qv3GifWalkComplete) SetErrorStatus(StatusOk);
    }
    // Given whatever the end was, so a walk that broke off still hands over the count it had
    // stored.
    if (frames != nullptr) *frames = met;
    // The trailer itself is one byte: a file of 1000 bytes with its trailer at 989 has 1000 - 989
    // - 1 = 10 bytes after it. The size test keeps the subtraction from going below zero and
    // wrapping.
    if (trailing != nullptr)
        *trailing = end == Qv3GifWalkComplete && found.size > found.trailerAt
                        ? found.size - found.trailerAt - 1
                        : 0;
    return end;
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifOpenFrames(const char *path) {
    const ExportCall exclusive;
    if (!exclusive.entered()) return 0;
    SetErrorStatus(StatusFailed);
    if (path == nullptr) {
        NoteFailure(ModuleFailure(), FailureBadCall);
        return 0;
    }
    // The open sequence is kept in the module's read context, where Qv3GifNextFrame goes on with
    // it and Qv3GifCloseFrames ends it.
    if (!OpenFrameSequence(ModuleReadContext(), path)) return 0;
    SetErrorStatus(StatusOk);
    return 1;
}

extern "C" QV3GIF_API HGLOBAL WINAPI Qv3GifNextFrame(int32_t quiet, Qv3GifFrameWanted wanted,
                                                     void *context, int32_t *ended) {
    // A refused call also ends with this value and a null DIB, so ended alone does not show that a
    // frame came.
    int32_t end = Qv3GifFrameGiven;
    HGLOBAL dib = nullptr;
    const ExportCall exclusive;
    if (exclusive.entered()) {
        SetErrorStatus(StatusFailed);
        GifReadContext &read = ModuleReadContext();
        SequenceFrame frame;
        // Without a hook, one call steps and decodes. With one, the step comes first because it
        // fills in the shape the host is asked about; the host's wish then decides what is done
        // with that same frame. If the step fails, the host is not asked.
        if (wanted == nullptr)
            dib = NextSequenceFrame(read, quiet, end);
        else if (StepFrameSequence(read, frame, end))
            dib = TakeSequenceFrame(read, quiet, AskHost(wanted, context, frame), end);
        // A frame that failed leaves StatusFailed, or StatusCancelled.
        if (dib != nullptr || end != Qv3GifFrameGiven) SetErrorStatus(StatusOk);
    }
    // A null DIB with Qv3GifFrameGiven is a failure. A null DIB with any other value is not, and
    // its status is StatusOk.
    if (ended != nullptr) *ended = end;
    return dib;
}

extern "C" QV3GIF_API void WINAPI Qv3GifCloseFrames(void) {
    const ExportCall exclusive;
    // A refused close does nothing, so the sequence stays open and the host has to call again.
    if (exclusive.entered()) CloseFrameSequence(ModuleReadContext());
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifWriteAnimation(const char *path, uint32_t frameCount,
                                                          uint16_t loopCount, const char *comment,
                                                          Qv3GifFrameSource next, void *context) {
    const ExportCall exclusive;
    if (!exclusive.entered()) return 0;
    SetErrorStatus(StatusFailed);
    if (path == nullptr || next == nullptr || frameCount == 0) {
        NoteFailure(ModuleFailure(), FailureBadCall);
        return 0;
    }
    // Carries the host's source through the writer's single context pointer, and brings back why a
    // frame was turned down, which the writer's own result does not tell.
    struct Source {
        Qv3GifFrameSource next;
        void *context;
        int32_t status;   // what the call ends with when it fails
        bool dibNotTaken; // a failure without a reason of its own
    } source = {next, context, StatusFailed, false};
    GifWriteContext &writeContext = ModuleWriteContext();
    const int32_t written = WriteAnimation(
        writeContext, path, frameCount, loopCount, comment,
        [](void *c, uint32_t index, AnimationFrame *frame) -> int32_t {
            auto &host = *static_cast<Source *>(c);
            // Zeroed for each frame, so a field the host leaves unset is 0 and not the value of
            // the frame before.
            Qv3GifFrameToWrite given = {};
            const int32_t sourceGave = AskFrameSource(host.next, host.context, index, &given);
            // The status stays StatusFailed, and the reason is the one AskFrameSource may have
            // noted.
            if (sourceGave < 0) return 0;
            if (sourceGave == 0) {
                // A 0 from the host means it wants to stop, which is reported as cancelled and not
                // as a fault of the image.
                host.status = StatusCancelled;
                NoteFailure(ModuleFailure(), FailureCancelled);
                return 0;
            }
            // A frame is checked whole before anything of it is written, as
            // the save export checks its DIB.
            const ImageInfo kind = GetImageKind(given.dib);
            // Images of 16 bits a pixel or more get a status of their own, so the host can tell
            // one that needs reducing to a palette from a DIB that fails the check.
            if (kind.bitsPerPixel >= 16 || !CheckWritableDib(given.dib)) {
                host.status = kind.bitsPerPixel >= 16 ? StatusUnsupportedImage : StatusFailed;
                host.dibNotTaken = true;
                return 0;
            }
            // Positions and sizes in a GIF are 16-bit, so the right and bottom edges must stay
            // within 65535: left 65000 with width 600 gives 65600 and is refused. The sums are in
            // 64 bits because a left near the top of int32_t would overflow.
            if (given.disposal < 0 || given.disposal > 3 || given.left < 0 || given.top < 0 ||
                int64_t{given.left} + kind.width > 65535 ||
                int64_t{given.top} + kind.height > 65535) {
                NoteFailure(ModuleFailure(), FailureBadCall);
                return 0;
            }
            *frame = {given.dib,
                      given.delay,
                      given.interlaced,
                      given.transparent,
                      given.red,
                      given.green,
                      given.blue,
                      given.disposal,
                      given.left,
                      given.top,
                      0,
                      0};
            return 1;
        },
        &source);
    // Must come before ForgetFailure below: in the other order, a reason passed on here would
    // remain after a DIB was turned down.
    PassOnWriteFailure(writeContext);
    if (written) {
        SetErrorStatus(StatusOk);
    } else {
        if (source.dibNotTaken) ForgetFailure(ModuleFailure()); // nothing after it is a reason
        // Cancelled or unsupported where the frame callback said so, otherwise StatusFailed.
        SetErrorStatus(source.status);
    }
    return written;
}

extern "C" QV3GIF_API HGLOBAL WINAPI Qv3GifSaveToMemory(HGLOBAL dib, int32_t interlaced,
                                                        int32_t transparent, int32_t red,
                                                        int32_t green, int32_t blue,
                                                        const char *comment, uint32_t *length) {
    // Cleared before anything can fail, so even a refused call leaves 0 beside its null result.
    if (length != nullptr) *length = 0;
    const ExportCall exclusive;
    if (!exclusive.entered()) return nullptr;
    SetErrorStatus(StatusFailed);
    if (length == nullptr) {
        NoteFailure(ModuleFailure(), FailureBadCall);
        return nullptr;
    }
    // Such an image is told by its status alone; no failure reason is noted for it.
    if (GetImageKind(dib).bitsPerPixel >= 16) {
        SetErrorStatus(StatusUnsupportedImage);
        return nullptr;
    }
    const GifSaveParams params = {"",   dib,         interlaced, transparent, red, green,
                                  blue, WriteSingle, 0,          comment,     0,   1};
    GifWriteContext &writeContext = ModuleWriteContext();
    // The writer sets the length through the reference. The memory is not freed here but goes to
    // the caller.
    HGLOBAL gif = WriteSingleImageToMemory(writeContext, params, *length);
    PassOnWriteFailure(writeContext);
    if (gif != nullptr) SetErrorStatus(StatusOk);
    return gif;
}

// The questions about the last call read what the call that held the
// module left, never while another call writes it; a thread whose last call
// was refused has nothing to ask about.
extern "C" QV3GIF_API uint32_t WINAPI Qv3GifLastFrameDamage(void) {
    const ExportCall question(ExportCall::Question);
    // A question leaves the status alone, so asking does not disturb what the last call set. The 0
    // given here does not say why there was no answer.
    if (!question.entered() || ExportCall::LastCallHereRefused()) return 0;
    return LastDecodeDamage(ModuleReadContext());
}

// The host interface's reasons are the read layer's, value for value.
constexpr bool SameReason(Qv3GifFailure host, FailureReason read) {
    return static_cast<int32_t>(host) == static_cast<int32_t>(read);
}
// Qv3GifLastFailure hands the reason out as a bare number without translating it, so renumbering
// one side must stop the build here. A reason added to both lists needs its own line.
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
              SameReason(Qv3GifFailureCannotWrite, FailureCannotWrite) &&
              SameReason(Qv3GifFailureBadCall, FailureBadCall));

extern "C" QV3GIF_API int32_t WINAPI Qv3GifLastFailure(Qv3GifFailureDetail *detail) {
    // Stays zeroed when the question is refused or the thread's last call was, and that is what
    // the host then gets.
    FailureRecord failure = {};
    const ExportCall question(ExportCall::Question);
    // Copied whole while the question is held, so the four values below belong to one failure.
    if (question.entered() && !ExportCall::LastCallHereRefused()) failure = ModuleFailure();
    if (detail != nullptr) *detail = {failure.reason, failure.frame, failure.width, failure.height};
    return failure.reason;
}

extern "C" QV3GIF_API int32_t WINAPI Qv3GifFindTrailer(const char *path, Qv3GifTrailer *trailer) {
    // Cleared first, so the caller finds zeros and not old values after any end but a complete
    // walk.
    if (trailer != nullptr) *trailer = {};
    const ExportCall exclusive;
    if (!exclusive.entered() || path == nullptr || trailer == nullptr) return Qv3GifWalkUnreadable;
    // The file as it stands before the walk and after it, through one
    // handle and through the name again: the walk read that version, and
    // the name still leads to it (a version holds the file's identity).
    const auto versionOf = [](int32_t file) {
        // A file that did not open gives 0, which cannot match below, because a before of 0 is
        // turned down first.
        const uint64_t version = file != -1 ? DataFileVersion(file) : 0;
        DataFileClose(file);
        return version;
    };
    // Kept open across the walk, so that the version can be asked of the same file afterwards,
    // even if the name has come to lead elsewhere.
    const int32_t file = DataFileReadOpen(path);
    if (file == -1) {
        NoteFailure(ModuleFailure(), FailureCannotOpen);
        return Qv3GifWalkUnreadable;
    }
    const uint64_t before = DataFileVersion(file);
    struct Screen {
        uint16_t width, height;
        bool gif89a;
    } screen = {0, 0, false};
    // Only the screen hook is set, since the rest comes from the frame count and found. In the
    // version text, index 4 is the second digit: 9 in GIF89a, 7 in GIF87a.
    const GifFileDescriber describer = {
        &screen,
        [](void *c, const char *version, uint16_t width, uint16_t height, uint32_t, uint8_t) {
            *static_cast<Screen *>(c) = {width, height, version[4] == '9'};
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    uint64_t frames = 0;
    GifFileEnd found;
    int32_t end = DescribeGifFile(ModuleReadContext(), path, describer, frames, &found);
    // The result stands only if the version was known before, is the same through the open handle,
    // and is the same through the name. A file swapped for another during the walk can pass the
    // second test, as the handle still leads to the old one, but fails the third. A walk that was
    // unreadable anyway skips this and keeps its own reason.
    if (end != GifWalkUnreadable && (before == 0 || DataFileVersion(file) != before ||
                                     versionOf(DataFileReadOpen(path)) != before)) {
        NoteFailure(ModuleFailure(), FailureChanged);
        end = GifWalkUnreadable;
    }
    // Closed only now, because the test above still asks the handle for its version.
    DataFileClose(file);
    // Any other end is returned with the record still zeroed, so the caller must check the result
    // before using the offsets.
    if (end == GifWalkComplete)
        *trailer = {before,
                    found.size,
                    found.trailerAt,
                    frames,
                    screen.width,
                    screen.height,
                    uint8_t(screen.gif89a ? 1 : 0)};
    return end;
}
