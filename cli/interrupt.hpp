// Ctrl-C for `harbrook flush`: while an InterruptScope lives, SIGINT sets a
// flag instead of ending the process, and the flusher reads that flag as its
// cancel flag: the request in flight finishes and is committed, no further
// request starts.
//
// The flag is the program's one piece of process-wide state: a signal
// handler can reach nothing else. One scope at a time, on the main thread.
#pragma once

#include <atomic>

namespace harbrook::cli {

class InterruptScope {
  public:
    // Installs the handler and clears the flag.
    InterruptScope();
    // Puts back the handler that was there before.
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // Set once SIGINT arrived; for FlushControl::cancel.
    [[nodiscard]] const std::atomic<bool>& flag() const;
    [[nodiscard]] bool interrupted() const { return flag().load(); }

  private:
    void (*previous_)(int);
};

}  // namespace harbrook::cli
