#include "service/web/assets.hpp"

#include <algorithm>

namespace harbrook::web {

std::optional<Asset> find_asset(std::string_view name) {
    const auto assets = embedded_assets();
    const auto found =
        std::ranges::find_if(assets, [&](const Asset& asset) { return asset.name == name; });
    if (found == assets.end())
        return std::nullopt;
    return *found;
}

std::string_view content_type_of(std::string_view name) {
    if (name.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (name.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (name.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (name.ends_with(".svg"))
        return "image/svg+xml";
    if (name.ends_with(".png"))
        return "image/png";
    return "application/octet-stream";
}

}  // namespace harbrook::web
