// The exports run one at a time: the module's state is one context per
// side, and the host must not let two calls overlap. A call that starts
// while another runs is refused instead of corrupting the one that runs,
// and changes nothing that the running call sees: not the toolkit-wide
// status, not the failure record, not the walk memory or a kept view.
// The refused thread learns of it by the call's result and, when the call
// runs on another thread, by its own status (StatusFailed, seen by that
// thread alone); its later questions about the failure answer for the call
// that was refused (no reason).
#ifndef QV3GIF_ONE_CALL_AT_A_TIME_H
#define QV3GIF_ONE_CALL_AT_A_TIME_H

// Held for the length of one export call; `entered` is false when another
// call already runs. At the end of a call the kept view of a file that was
// deleted or replaced is let go of.
class ExportCall {
  public:
    // A question about the last call (its failure, its damage) reads what
    // the last call left and changes nothing.
    enum Kind { Work, Question };
    explicit ExportCall(Kind kind = Work);
    ~ExportCall();
    ExportCall(const ExportCall &) = delete;
    ExportCall &operator=(const ExportCall &) = delete;
    bool entered() const { return entered_; }
    // True when this thread's last call was refused (so it has no failure
    // or damage of its own to ask about).
    static bool LastCallHereRefused();

  private:
    Kind kind_;
    bool entered_;
};

#endif
