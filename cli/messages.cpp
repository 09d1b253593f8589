// Where the tool puts its failures, warnings and notices into words: one
// prefix, one ending for what a failure leaves, one exit status.
#include "tool.h"

#include <cstdio>
#include <string>

namespace {

// Each message of this file passes through here, so EndBarLine runs before any of them is printed.
// The text is an argument and not the format, so a percent sign in a file name prints as it is.
void Line(const std::string &text) {
    EndBarLine();
    std::fprintf(stderr, "qv3gif: %s\n", text.c_str());
}

} // namespace

const char *StatusName(int32_t status) {
    switch (status) {
    case StatusOk:
        return "StatusOk";
    case StatusCancelled:
        return "StatusCancelled";
    case StatusNoProgressWindow:
        return "StatusNoProgressWindow";
    case StatusUnsupportedImage:
        return "StatusUnsupportedImage";
    case StatusFailed:
        return "StatusFailed";
    default:
        return "StatusUnknown";
    }
}

// An empty reason or aside leaves out its punctuation too, and Left::Unsaid adds no ending. The
// exit status is returned so that a caller can report and leave in one return statement.
int SayFailure(const std::string &what, const std::string &reason, Left left,
               const std::string &aside) {
    std::string text = what;
    if (!reason.empty()) text += ": " + reason;
    if (left == Left::NothingWritten) text += "; nothing was written";
    if (left == Left::NothingChanged) text += "; nothing was changed";
    if (!aside.empty()) text += " (" + aside + ")";
    Line(text);
    return kExitFailed;
}

void SayWarning(const std::string &text) {
    Line("warning: " + text);
}

void SayNotice(const std::string &text) {
    Line(text);
}

// A status without words of its own still shows its name: "a.gif" with StatusCancelled gives
// "a.gif: cancelled (StatusCancelled)", with an unlisted status "a.gif (StatusUnknown)".
int ModuleFailure(const std::string &what, int32_t status) {
    const char *why = "";
    switch (status) {
    case StatusFailed:
        why = "the file is missing, unreadable, not GIF87a or GIF89a, damaged or cut short, or "
              "memory ran out";
        break;
    case StatusCancelled:
        why = "cancelled";
        break;
    case StatusNoProgressWindow:
        why = "the progress window could not be opened";
        break;
    case StatusUnsupportedImage:
        why = "the image kind is not supported";
        break;
    default:
        break;
    }
    return SayFailure(what, why, Left::Unsaid, StatusName(status));
}
