// Ctrl-C (and SIGTERM) for the commands that run for a while: while an
// InterruptScope lives, SIGINT and SIGTERM set flags instead of ending the
// process. The first sets the interrupted flag, which each command hands to
// what it runs: the flusher's cancel flag (`flush`, `run`: the request in
// flight finishes and is committed, no further request starts), the Shopify
// client's abort (`sync shopify`, `run`: a read abandoned changes nothing),
// the copy's stop (`backup`: the partial copy is removed). A second sets the
// abort flag, which the GitHub client reads: the request in flight is
// abandoned at once (what GitHub did with it is found out on the next run,
// as after a lost answer).
//
// The flags are the program's one piece of process-wide state: a signal
// handler can reach nothing else. One scope at a time, on the main thread.
#pragma once

#include <atomic>

namespace harbrook::cli {

class InterruptScope {
  public:
    // Installs the handlers and clears the flags.
    InterruptScope();
    // Puts back the handlers that were there before.
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // Set once SIGINT or SIGTERM arrived; for FlushControl::cancel.
    [[nodiscard]] const std::atomic<bool>& flag() const;
    [[nodiscard]] bool interrupted() const { return flag().load(); }
    // Set by the second; for ClientOptions::abort.
    [[nodiscard]] const std::atomic<bool>& abort_flag() const;
    [[nodiscard]] bool aborted() const { return abort_flag().load(); }

  private:
    void (*previous_int_)(int);
    void (*previous_term_)(int);
};

}  // namespace harbrook::cli
