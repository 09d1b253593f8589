// A text progress bar on stderr, through the companion's progress hooks,
// and the signals that cancel the work.
#include "tool.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Bar {
    int lastDrawn = -1;
    bool shown = false;
    bool midLine = false; // a bar is drawn and no newline has ended it
};
Bar bar;

// The terminal's width in columns: its own size, else COLUMNS, else 80.
int TerminalColumns() {
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char *columns = std::getenv("COLUMNS")) {
        const int parsed = std::atoi(columns);
        if (parsed > 0) return parsed;
    }
    return 80;
}

// The bar fits in one line of the terminal, so that a redraw stays on it.
void DrawCells(int percent, const char *after) {
    constexpr int kWidest = 40;
    const int room = TerminalColumns() - 1 - 8 - int(std::strlen(after)); // "[" "] 100%"
    const int width = room < 1 ? 1 : room < kWidest ? room : kWidest;
    char cells[kWidest + 1];
    for (int i = 0; i < width; ++i) cells[i] = i < percent * width / 100 ? '#' : '.';
    cells[width] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%%s", cells, percent, after);
    bar.midLine = true;
}

int32_t OpenBar(void *, int32_t, int32_t, int32_t) {
    bar.lastDrawn = -1;
    return 1;
}

int32_t DrawBar(void *, uint32_t step, uint32_t total, int32_t) {
    if (CancelRequested()) return 0;
    if (!bar.shown) return 1;
    // A total of 0 or a step beyond it shows as full.
    int percent =
        total == 0 || step >= total ? 100 : static_cast<int>(uint64_t{step} * 100 / total);
    // The bar only moves forward: an append reports the loader's steps and
    // the writer's against different totals.
    if (percent <= bar.lastDrawn) return 1;
    bar.lastDrawn = percent;
    DrawCells(percent, "");
    return 1;
}

void CloseBar(void *) {
    if (bar.shown && bar.lastDrawn >= 0) EndBarLine();
}

} // namespace

void EndBarLine() {
    if (bar.midLine) std::fputc('\n', stderr);
    bar.midLine = false;
}

void InstallProgressBar(bool quiet) {
    static const Qv3ProgressHooks hooks = {nullptr, OpenBar, DrawBar, CloseBar};
    bar.shown = !quiet && isatty(STDERR_FILENO);
    SetProgressHooks(&hooks);
}

void DrawFramesBar(uint64_t done, uint64_t total) {
    const int percent = total == 0 || done >= total ? 100 : static_cast<int>(done * 100 / total);
    char after[64];
    std::snprintf(after, sizeof after, " %llu of %llu frames",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    DrawCells(percent, after);
}

namespace {
volatile sig_atomic_t cancelSignal = 0;

void NoteSignal(int signal) {
    cancelSignal = signal;
}
} // namespace

void InstallCancelSignals() {
    // Without SA_RESTART, so that a wait for a lock or a pipe is
    // interrupted, and the companion asks whether to give it up.
    struct sigaction action = {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    SetWaitInterruptHook([](void *) -> int32_t { return CancelRequested() ? 1 : 0; }, nullptr);
    // A file size limit (ulimit -f) fails the write that passes it (EFBIG),
    // which is reported and undone, instead of killing the tool mid-write.
    signal(SIGXFSZ, SIG_IGN);
}

bool CancelRequested() {
    return cancelSignal != 0;
}

int CancelSignal() {
    return cancelSignal;
}
