#include "service/sync/shopify_projection/warning_sink.hpp"

namespace harbrook::sync::shopify_projection {

void StreamWarningSink::write_line(std::string_view line) {
    // A warning that cannot be written has nowhere else to go; the projection
    // itself must not fail over it, so a short write is dropped.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stream_));
}

}  // namespace harbrook::sync::shopify_projection
