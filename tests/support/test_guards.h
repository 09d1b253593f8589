// Scoped settings of the companion and kernel layer for tests: each is
// undone when the guard ends, also when a failed assertion leaves the test
// early, so that no later test of the same program (under Wine, of the same
// process) runs with it. End() undoes it sooner.
#pragma once

#include "qv3com_testing.h"

template <typename Undo> class ScopedSetting {
  public:
    explicit ScopedSetting(Undo undo) : undo_(undo) {}
    ScopedSetting(const ScopedSetting &) = delete;
    ScopedSetting &operator=(const ScopedSetting &) = delete;
    ~ScopedSetting() { End(); }
    void End() {
        if (active_) undo_();
        active_ = false;
    }

  private:
    Undo undo_;
    bool active_ = true;
};

// Progress reports go to `hooks` while the guard lives.
inline auto HooksInstalled(const Qv3ProgressHooks *hooks) {
    SetProgressHooks(hooks);
    return ScopedSetting([] { SetProgressHooks(nullptr); });
}
// After `successes` more allocations, every block allocation fails.
inline auto AllocationsFailingAfter(int32_t successes) {
    FailGlobalAllocAfter(successes);
    return ScopedSetting([] { FailGlobalAllocAfter(-1); });
}
// After `successes` more writes, every file write fails.
inline auto WritesFailingAfter(int32_t successes) {
    FailFileWritesAfter(successes);
    return ScopedSetting([] { FailFileWritesAfter(-1); });
}
// The next file copy stops after `bytes` bytes and fails.
inline auto CopyFailingAfter(int64_t bytes) {
    FailFileCopyAfter(bytes);
    return ScopedSetting([] { FailFileCopyAfter(-1); });
}
// A file's version counts as settled once its stamps lie `seconds` behind
// the clock (0: at once, as on a file system whose stamps always move).
// Files of `bytes` and more are loaded as views of the file, not copied.
inline auto FilesViewedFrom(int64_t bytes) {
    SetFileViewFromBytes(bytes);
    return ScopedSetting([] { SetFileViewFromBytes(-1); });
}
inline auto VersionsSettlingAfter(int32_t seconds) {
    SetVersionSettleSeconds(seconds);
    return ScopedSetting([] { SetVersionSettleSeconds(-1); });
}
// Versions take file times to whole multiples of `seconds`, as a file
// system whose stamps are that coarse: a same-size rewrite keeps them.
inline auto VersionStampsCoarsenedTo(int32_t seconds) {
    SetVersionStampGrain(seconds);
    return ScopedSetting([] { SetVersionStampGrain(0); });
}
