// Credential-configuration validation over arbitrary bytes, against the three
// rules written here again from their description: blank means nothing but
// Unicode White_Space characters (decoded here, not matched as bytes).
//
// Input: one control byte (0x01: client_id present; 0x02: client_id
// optional; 0x04: aux_value present), then secret_ref up to the first 0x1F
// byte, then client_id (all the remaining bytes, also used as aux_value).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "service/bootstrap/credential_loader/validate.hpp"

namespace {

using harbrook::bootstrap::credential_loader::ConfigError;
using harbrook::bootstrap::credential_loader::CredentialConfig;
using harbrook::fuzz::require;

// Unicode's White_Space property (PropList.txt).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool blank(std::string_view text) {
    for (const auto& step : harbrook::fuzz::utf8_steps(text)) {
        if (!step.valid || !is_white_space(step.code_point))
            return false;
    }
    return true;
}

std::expected<void, ConfigError> reference(const CredentialConfig& config) {
    if (blank(config.secret_ref))
        return std::unexpected(ConfigError{"secret_ref is required", "secret_ref"});
    if (!config.secret_ref.starts_with("wincred:") && !config.secret_ref.starts_with("encfile:")) {
        return std::unexpected(
            ConfigError{"secret_ref must start with wincred: or encfile:", "secret_ref"});
    }
    if (!config.client_id_optional && blank(config.client_id.value_or("")))
        return std::unexpected(ConfigError{"github oauth client_id is required", "client_id"});
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harbrook::fuzz::Fields fields(harbrook::fuzz::as_text(data, size), '\x1F');
    const std::uint8_t control = fields.byte();
    CredentialConfig config;
    config.secret_ref = std::string(fields.field());
    const std::string rest(fields.rest());
    if (control & 0x01)
        config.client_id = rest;
    config.client_id_optional = (control & 0x02) != 0;
    if (control & 0x04)
        config.aux_value = rest;

    const auto result = harbrook::bootstrap::credential_loader::validate(config);
    require(result == reference(config), "validation applies the three rules in order");
    if (!result) {
        const ConfigError& error = result.error();
        require((error.field == "secret_ref" &&
                 (error.message == "secret_ref is required" ||
                  error.message == "secret_ref must start with wincred: or "
                                   "encfile:")) ||
                    (error.field == "client_id" &&
                     error.message == "github oauth client_id is required"),
                "the field and message are one of the fixed pairs");
    }
    return 0;
}
