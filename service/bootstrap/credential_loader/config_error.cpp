/*
 * Renders a ConfigError as one line of text, with its message and field quoted and escaped.
 */
#include "service/bootstrap/credential_loader/config_error.hpp"

#include <fmt/format.h>

namespace harbrook::bootstrap::credential_loader {

std::string diagnostic(const ConfigError& error) {
    // Doubled braces print as single literal ones.
    return fmt::format("ConfigError {{ message: {:?}, field: {:?} }}", error.message, error.field);
}

}  // namespace harbrook::bootstrap::credential_loader
