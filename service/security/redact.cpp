#include "service/security/redact.hpp"

namespace harbrook::security {

constexpr std::string_view kMark = "[redacted]";

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty())
        return text;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMark.size())) {
        text.replace(at, secret.size(), kMark);
    }
    return text;
}

}  // namespace harbrook::security
