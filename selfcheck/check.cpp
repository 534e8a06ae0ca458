#include "selfcheck/check.hpp"

namespace harbrook::selfcheck {

void fail(std::string message, std::source_location location) {
    throw CheckFailure{std::move(message), location};
}

std::string quoted(std::string_view text) {
    return fmt::format("{:?}", text);
}

}  // namespace harbrook::selfcheck
