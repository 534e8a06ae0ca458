#include "cli/interrupt.hpp"

#include <csignal>

namespace harbrook::cli {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// Written by the handler, read by the flusher: see interrupt.hpp.
std::atomic<bool> interrupted_flag{false};

extern "C" void on_interrupt(int) {
    interrupted_flag.store(true);
}

}  // namespace

InterruptScope::InterruptScope() {
    interrupted_flag.store(false);
    previous_ = std::signal(SIGINT, on_interrupt);
}

InterruptScope::~InterruptScope() {
    std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
}

const std::atomic<bool>& InterruptScope::flag() const {
    return interrupted_flag;
}

}  // namespace harbrook::cli
