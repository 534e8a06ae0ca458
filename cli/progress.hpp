// The progress display of the commands that run for a while (`flush`,
// `sync shopify`, `run`): on a terminal one live line, redrawn in place;
// elsewhere plain log lines and no terminal control sequences at all. The
// flush's line is formatted here; the others bring their own. The display
// writes to a stream it borrows (standard error) and is used from one
// thread, the one running the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace harbrook::cli {

// Where a flush stands.
struct ProgressSnapshot {
    std::int64_t delivered = 0;
    std::int64_t total = 0;  // edits due when the pass began, delivered ones included
    std::chrono::seconds elapsed{0};
    // While GitHub's rate limit holds the flush: the time until it resumes.
    std::optional<std::chrono::seconds> paused_for;
    // While the flush waits for the next edit to fall due: the time left.
    std::optional<std::chrono::seconds> next_due_in;

    friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// "12 of 40 delivered, 2.6/s, about 11 s left"; while paused,
// "12 of 40 delivered, rate limited: resuming in 42 s"; while waiting,
// "12 of 40 delivered, next edit due in 3 min 05 s". The rate and the time
// left appear once an edit has been delivered and time has passed. Pure.
[[nodiscard]] std::string format_progress_line(const ProgressSnapshot& progress);

// "42 s", "3 min 05 s", "2 h 07 min". Pure.
[[nodiscard]] std::string format_duration(std::chrono::seconds duration);

class ProgressDisplay {
  public:
    // `terminal`: whether `stream` is a terminal (the caller asks isatty).
    ProgressDisplay(std::FILE* stream, bool terminal) : stream_(stream), terminal_(terminal) {}
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;
    // Ends a live line that is still open.
    ~ProgressDisplay() { finish(); }

    // On a terminal, redraws the live line; elsewhere does nothing.
    void update(const ProgressSnapshot& progress);
    // The same with a line of the caller's (another command's progress).
    void update(std::string_view line);
    // Elsewhere than on a terminal, writes `line` and a newline; on a
    // terminal only the live line shows.
    void log(std::string_view line);
    // Ends the live line, so that what follows starts on a line of its own.
    void finish();
    // Erases the live line, so that a line written next takes its place and
    // scrolls up above the next update.
    void clear();

  private:
    // Ends an open live line with `ending` (a newline, or an erase).
    void close_line(std::string_view ending);

    std::FILE* stream_;
    bool terminal_;
    bool line_open_ = false;
};

}  // namespace harbrook::cli
