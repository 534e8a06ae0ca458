// The web app's files (page, script, style), compiled into the program from
// service/web/assets/ by a source that CMake generates
// (cmake/EmbedAssets.cmake): nothing is read from disk or the network at run
// time. A request names an asset by its exact file name, so no path can
// reach outside the set. Constant data: safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace harbrook::web {

struct Asset {
    std::string_view name;  // the file's name in service/web/assets/
    std::string_view bytes;
};

// Every asset, in file-name order (defined in the generated source).
[[nodiscard]] std::span<const Asset> embedded_assets();

// The asset of that exact name; absent for any other name.
[[nodiscard]] std::optional<Asset> find_asset(std::string_view name);

// The Content-Type for the asset's name ("text/html; charset=utf-8", ...).
[[nodiscard]] std::string_view content_type_of(std::string_view name);

}  // namespace harbrook::web
