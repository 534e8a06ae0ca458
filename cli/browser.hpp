// Opening an address in the user's default browser, for `harbrook serve`:
// on Windows through the shell's default for the address; elsewhere through
// xdg-open, only when a display is set. Best effort: the address is printed
// either way. Main thread.
#pragma once

#include <string>

namespace harbrook::cli {

// Starts the browser without waiting for it; false when none could be
// started (no display, no xdg-open, the shell refused).
bool open_in_browser(const std::string& url, bool has_display);

}  // namespace harbrook::cli
