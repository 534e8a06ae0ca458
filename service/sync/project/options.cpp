// The rules of a project reference and of the GraphQL endpoint.
#include "service/sync/project/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "service/net/http/base_url.hpp"
#include "service/sync/project/project.hpp"

namespace harbrook::sync::project {

// Gives the first match if two values share a field name. The pointer is borrowed from `values`
// and holds while the item lives and that vector is not changed.
const FieldValue* ProjectItem::value(std::string_view name) const {
    const auto found = std::ranges::find(values, name, &FieldValue::field);
    return found == values.end() ? nullptr : &*found;
}

std::optional<ProjectRef> ProjectRef::parse(std::string_view text) {
    // Splitting at the first '/' leaves a second one in the number, where from_chars stops early
    // and the end check refuses it.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view owner = text.substr(0, slash);
    const std::string_view number = text.substr(slash + 1);
    const bool owner_ok = !owner.empty() && owner.size() <= 39 && !owner.starts_with('-') &&
                          std::ranges::all_of(owner, [](char c) {
                              return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                     (c >= '0' && c <= '9') || c == '-';
                          });
    // Refusing a leading zero leaves one spelling for a number, so to_string gives back the text
    // that was parsed.
    if (!owner_ok || number.empty() || number.starts_with('0'))
        return std::nullopt;
    std::int32_t value = 0;
    // from_chars takes no leading '+' or space and reports overflow: 2147483647 passes, 2147483648
    // does not. It does read "-5", which the sign check then refuses.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || value <= 0)
        return std::nullopt;
    return ProjectRef{std::string(owner), value};
}

std::string ProjectRef::to_string() const {
    return fmt::format("{}/{}", owner, number);
}

std::expected<std::string, std::string> graphql_endpoint(std::string_view base_url) {
    auto base = net::http::normalise_base_url(base_url);
    if (!base)
        return std::unexpected(std::string(
            "the GitHub base URL is not https (http is accepted on a loopback address only)"));
    constexpr std::string_view kEnterpriseRest = "/api/v3";
    // The suffix is cut first because the Enterprise GraphQL path stands beside "/api/v3", not
    // under it.
    if (base->ends_with(kEnterpriseRest)) {
        base->resize(base->size() - kEnterpriseRest.size());
        return *base + "/api/graphql";
    }
    return *base + "/graphql";
}

}  // namespace harbrook::sync::project
