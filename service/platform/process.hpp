// Who this process is, and whether another process on this host still runs:
// what a lease records of its holder and checks before taking it over. Safe
// on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace harbrook::platform {

[[nodiscard]] std::int64_t this_process_id();
// The host's name; "unknown" when the system will not say.
[[nodiscard]] std::string this_host_name();
// Whether a process with that id runs on this host; when in doubt, yes.
[[nodiscard]] bool process_alive(std::int64_t pid);

}  // namespace harbrook::platform
