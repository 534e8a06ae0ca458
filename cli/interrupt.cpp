#include "cli/interrupt.hpp"

#include <unistd.h>

#include <csignal>

namespace harbrook::cli {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// Written by the handler, read by the flusher and the client: see
// interrupt.hpp.
std::atomic<bool> interrupted_flag{false};
std::atomic<bool> aborting_flag{false};

extern "C" void on_interrupt(int) {
    if (interrupted_flag.exchange(true)) {
        aborting_flag.store(true);
        return;
    }
    // write() is safe in a signal handler; the stream layer is not.
    constexpr char kNotice[] =
        "\nharbrook: interrupted; finishing the request in flight (interrupt again to abandon "
        "it)\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
}

void (*restore(void (*previous)(int)))(int) {
    return previous == SIG_ERR ? SIG_DFL : previous;
}

}  // namespace

InterruptScope::InterruptScope() {
    interrupted_flag.store(false);
    aborting_flag.store(false);
    previous_int_ = std::signal(SIGINT, on_interrupt);
    previous_term_ = std::signal(SIGTERM, on_interrupt);
}

InterruptScope::~InterruptScope() {
    std::signal(SIGINT, restore(previous_int_));
    std::signal(SIGTERM, restore(previous_term_));
}

const std::atomic<bool>& InterruptScope::flag() const {
    return interrupted_flag;
}

const std::atomic<bool>& InterruptScope::abort_flag() const {
    return aborting_flag;
}

}  // namespace harbrook::cli
