#include "service/bootstrap/credential_loader/validate.hpp"

#include <array>
#include <string_view>

namespace harbrook::bootstrap::credential_loader {
namespace {

// UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// True when `text` is empty once white space is trimmed from both ends, that
// is when it consists of white space only. Works on any bytes, valid UTF-8 or
// not: a byte sequence that is no white space ends the scan.
bool is_blank(std::string_view text) {
    while (!text.empty()) {
        bool stripped = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                stripped = true;
                break;
            }
        }
        if (!stripped)
            return false;
    }
    return true;
}

}  // namespace

std::expected<void, ConfigError> validate(const CredentialConfig& config) {
    if (is_blank(config.secret_ref)) {
        return std::unexpected(ConfigError{"secret_ref is required", "secret_ref"});
    }
    if (!config.secret_ref.starts_with("wincred:") && !config.secret_ref.starts_with("encfile:")) {
        return std::unexpected(
            ConfigError{"secret_ref must start with wincred: or encfile:", "secret_ref"});
    }
    if (!config.client_id_optional && (!config.client_id || is_blank(*config.client_id))) {
        return std::unexpected(ConfigError{"github oauth client_id is required", "client_id"});
    }
    return {};
}

}  // namespace harbrook::bootstrap::credential_loader
