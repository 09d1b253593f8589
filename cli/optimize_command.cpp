// qv3gif optimize: a GIF file made as small as the module makes it
// (Qv3GifOptimize), written as WriteImageFile writes.
#include "qv3gif_optimize.h"
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int RunOptimize(const Arguments &args) {
    ImageOptions options;
    // An empty string means that the options were parsed; otherwise it says what is wrong and
    // becomes part of the usage error.
    const std::string usage = ParseImageOptions(args, OptionQuiet, options);
    if (!usage.empty()) return UsageError(("optimize: " + usage).c_str());
    if (options.positional.size() != 2) return UsageError("optimize: give IN and OUT");
    const std::string in(options.positional[0]), out(options.positional[1]);
    std::vector<uint8_t> input;
    // Zero means that the input was read, a negative result that it changed meanwhile, and a
    // positive one is an errno value for strerror.
    if (const int unread = ReadWholeInput(in, input); unread != 0)
        return SayFailure(in == "-" ? "standard input" : in,
                          unread < 0 ? "it changed while it was read" : std::strerror(unread),
                          Left::NothingWritten);
    uint8_t *made = nullptr;
    size_t length = 0;
    uint32_t kept = 0;
    // No bytes at all are no GIF: the call is given a pointer all the same.
    static const uint8_t kNone = 0;
    const int32_t failure =
        Qv3GifOptimize(input.empty() ? &kNone : input.data(), input.size(), &made, &length, &kept);
    // Only the reason is known here, so the other fields of the detail stay zero for FailureWords.
    if (failure != Qv3GifFailureNone) {
        Qv3GifFailureDetail detail{};
        detail.reason = failure;
        return SayFailure(in == "-" ? "standard input" : in, FailureWords(detail, in),
                          Left::NothingWritten);
    }
    std::string error;
    const bool written = WriteImageFile(out, nullptr, 0, made, length, error);
    // The module's buffer is needed until the write has ended and is released before its result is
    // looked at, so success and failure both free it.
    Qv3GifOptimizeFree(made);
    if (!written) return SayFailure(out, error, Left::NothingWritten);
    // The report goes to standard error, and not at all when the image itself goes to standard
    // output ("-"). Any other value of kept adds no remark.
    if (!options.quiet && out != "-") {
        const char *why = kept == Qv3GifOptimizeNotWhole    ? " (kept as it was: not a whole GIF)"
                          : kept == Qv3GifOptimizeNoSmaller ? " (kept as it was: no smaller file)"
                                                            : "";
        std::fprintf(stderr, "%s: %zu bytes, was %zu%s\n", out.c_str(), length, input.size(), why);
    }
    return kExitOk;
}
