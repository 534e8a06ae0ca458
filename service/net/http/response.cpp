#include "service/net/http/transport.hpp"

namespace harbrook::net::http {

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

}  // namespace harbrook::net::http
