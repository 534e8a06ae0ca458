#include "cli/progress.hpp"

#include <fmt/format.h>

namespace harbrook::cli {

std::string format_duration(std::chrono::seconds duration) {
    const auto total = duration.count() < 0 ? 0 : duration.count();
    if (total < 60)
        return fmt::format("{} s", total);
    if (total < 3600)
        return fmt::format("{} min {:02} s", total / 60, total % 60);
    return fmt::format("{} h {:02} min", total / 3600, total % 3600 / 60);
}

std::string format_progress_line(const ProgressSnapshot& progress) {
    std::string line = fmt::format("{} of {} delivered", progress.delivered, progress.total);
    if (progress.paused_for) {
        line +=
            fmt::format(", rate limited: resuming in {}", format_duration(*progress.paused_for));
        return line;
    }
    if (progress.next_due_in) {
        line += fmt::format(", next edit due in {}", format_duration(*progress.next_due_in));
        return line;
    }
    const auto seconds = progress.elapsed.count();
    if (progress.delivered > 0 && seconds > 0) {
        const double rate = static_cast<double>(progress.delivered) / static_cast<double>(seconds);
        line += fmt::format(", {:.1f}/s", rate);
        const std::int64_t left = progress.total - progress.delivered;
        if (left > 0) {
            const auto eta = static_cast<std::int64_t>(static_cast<double>(left) / rate + 0.5);
            line += fmt::format(", about {} left", format_duration(std::chrono::seconds(eta)));
        }
    }
    return line;
}

void ProgressDisplay::update(const ProgressSnapshot& progress) {
    if (terminal_)
        update(format_progress_line(progress));
}

void ProgressDisplay::update(std::string_view line) {
    if (!terminal_)
        return;
    // Back to the start of the line, the new text, then erase what an
    // earlier, longer line left to its right.
    fmt::print(stream_, "\r{}\x1b[K", line);
    std::fflush(stream_);
    line_open_ = true;
}

void ProgressDisplay::log(std::string_view line) {
    if (terminal_)
        return;
    fmt::print(stream_, "{}\n", line);
    std::fflush(stream_);
}

void ProgressDisplay::finish() {
    close_line("\n");
}

void ProgressDisplay::clear() {
    close_line("\r\x1b[K");
}

void ProgressDisplay::close_line(std::string_view ending) {
    if (!line_open_)
        return;
    fmt::print(stream_, "{}", ending);
    std::fflush(stream_);
    line_open_ = false;
}

}  // namespace harbrook::cli
