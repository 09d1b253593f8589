// The exports run one at a time: the module's state is one context per
// side, and the host must not let two calls overlap. A call that starts
// while another runs on another thread is refused (StatusFailed) instead of
// corrupting the one that runs.
#ifndef QV3GIF_ONE_CALL_AT_A_TIME_H
#define QV3GIF_ONE_CALL_AT_A_TIME_H

// Held for the length of one export call; `entered` is false when another
// call already runs. At the end of a call the kept view of a file that was
// deleted or replaced is let go of.
class ExportCall {
  public:
    ExportCall();
    ~ExportCall();
    ExportCall(const ExportCall &) = delete;
    ExportCall &operator=(const ExportCall &) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_;
};

#endif
