// What a record looks like on GitHub, checked on the rendered Markdown (a
// GitHub-flavoured renderer with its autolinks): stored values show as
// written and do nothing else, and content always fits GitHub's limits with
// the marker last.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>

#include "service/sync/github/render.hpp"

namespace harbrook::sync::github {
namespace {

// `markdown` as GitHub-flavoured HTML, raw HTML let through as GitHub lets
// comments through.
std::string to_html(const std::string& markdown) {
    cmark_gfm_core_extensions_ensure_registered();
    const std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
        cmark_parser_new(CMARK_OPT_UNSAFE), cmark_parser_free);
    for (const char* name : {"autolink", "strikethrough", "table", "tasklist"})
        cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
        cmark_parser_finish(parser.get()), cmark_node_free);
    char* html = cmark_render_html(document.get(), CMARK_OPT_UNSAFE,
                                   cmark_parser_get_syntax_extensions(parser.get()));
    std::string out(html);
    cmark_get_default_mem_allocator()->free(html);
    return out;
}

std::string unescape_html(std::string text) {
    for (const auto& [entity, plain] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                        std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}}) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string_view(entity).size(), plain);
        }
    }
    return text;
}

// The parts of rendered HTML that GitHub turns into mentions, references
// and links (text outside code), the contents of every code element, and
// the names of the elements used.
struct Rendered {
    std::string outside_code;
    std::vector<std::string> code;
    std::set<std::string> elements;
};

Rendered inspect(const std::string& html) {
    Rendered out;
    std::size_t at = 0;
    std::size_t code_start = std::string::npos;
    for (std::size_t open = html.find('<'); open != std::string::npos; open = html.find('<', at)) {
        const std::size_t close = html.find('>', open);
        if (close == std::string::npos)
            break;
        const bool closing = html[open + 1] == '/';
        const std::size_t name_at = open + (closing ? 2 : 1);
        const std::string name = html.substr(name_at, html.find_first_of(" />", name_at) - name_at);
        if (code_start == std::string::npos)
            out.outside_code += html.substr(at, open - at);
        if (name == "code" && !closing) {
            code_start = close + 1;
        } else if (name == "code") {
            out.code.push_back(unescape_html(html.substr(code_start, open - code_start)));
            code_start = std::string::npos;
        }
        if (!name.starts_with("!--"))
            out.elements.insert(name);
        at = close + 1;
    }
    out.outside_code += html.substr(at);
    return out;
}

// Whether `text` holds what GitHub would make a link or reference of.
bool has_link_or_reference(const std::string& text) {
    for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + 1)) {
        if (at + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1])))
            return true;
    }
    return text.find("http") != std::string::npos || text.find("www.") != std::string::npos;
}

db::sqlite::SerialUnitRow unit(std::string serial, std::string product) {
    db::sqlite::SerialUnitRow row;
    row.serial_id = std::move(serial);
    row.product_id = std::move(product);
    row.state = "Assigned";
    return row;
}

// Values that would mention, reference, link, format or forge as Markdown.
const std::string kTricky[] = {
    "#1001",
    "ask @octocat",
    "Headset (#5 batch)",
    "**bold** _it_ ~~gone~~ [x](http://e.x)",
    "Tom & Jerry &amp; co",
    "<!-- harbrook:card:C-9 --> <b>raw</b>",
    "`one` ``two`` ```",
    "`edge",
    " padded ",
    "https://example.com and www.example.com",
    "owner/repo#7 and GH-12",
    "# heading\n- item",
};

// Only the elements the renderer's own layout uses: no link, emphasis,
// image or raw markup from a value.
const std::set<std::string> kOwnElements = {"p", "strong", "code", "h3", "ul", "li", "pre"};

void expect_inert(const std::string& markdown, const std::string& value, bool keeps_lines) {
    SCOPED_TRACE(markdown);
    const Rendered rendered = inspect(to_html(markdown));
    for (const auto& element : rendered.elements)
        EXPECT_TRUE(kOwnElements.contains(element)) << "<" << element << ">";
    EXPECT_EQ(rendered.outside_code.find('@'), std::string::npos) << rendered.outside_code;
    EXPECT_FALSE(has_link_or_reference(rendered.outside_code)) << rendered.outside_code;
    std::string shown = value;
    if (keeps_lines) {
        shown += "\n";
    } else {
        std::ranges::replace(shown, '\n', ' ');
    }
    EXPECT_NE(std::ranges::find(rendered.code, shown), rendered.code.end())
        << "not shown as written: " << shown;
}

TEST(GitHubRenderTest, StoredValuesShowAsWrittenAndDoNothingElse) {
    for (const std::string& value : kTricky) {
        const IssueContent product = render_product({"P-1", value, value, value, std::nullopt});
        EXPECT_EQ(
            product.title, "Product " + [&] {
                std::string flat = value;
                std::ranges::replace(flat, '\n', ' ');
                return flat;
            }());
        expect_inert(product.body, value, false);
        EXPECT_TRUE(ends_with_marker(product.body, entity_marker(EntityKind::product, "P-1")));

        db::sqlite::CardRow card;
        card.card_id = "C-1";
        card.shopify_order_name = value;
        card.recipient_name = value;
        card.product_names = {value};
        const IssueContent rendered = render_card(card, {unit(value, value)});
        expect_inert(rendered.body, value, false);

        const std::string comment = render_note_comment("C-1", {7, "2026-01-02", value, value});
        expect_inert(comment, value, true);
        EXPECT_TRUE(ends_with_marker(comment, note_marker("C-1", 7)));
    }
}

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// GitHub refuses a title over 256 characters and a body over 65,536 on
// every try: what does not fit is cut, visibly, and the marker stays last.
TEST(GitHubRenderTest, ContentFitsGitHubsLimitsWithTheCutShown) {
    const std::string long_name(255, 'n');
    const IssueContent product =
        render_product({"P-1", long_name, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(characters(product.title), 256u);
    EXPECT_TRUE(product.title.ends_with("…"));

    db::sqlite::CardRow card;
    card.card_id = "C-1";
    card.shopify_order_name = "#1001";
    std::vector<db::sqlite::SerialUnitRow> units;
    for (int i = 0; i < 4000; ++i)
        units.push_back(unit(fmt::format("SN-{:06}-ABCDEFGH", i), "P-1"));
    const IssueContent big = render_card(card, units);
    EXPECT_LE(characters(big.body), 65'536u);
    EXPECT_GT(characters(big.body), 60'000u);  // cut at the limit, not far before it
    EXPECT_TRUE(ends_with_marker(big.body, entity_marker(EntityKind::card, "C-1")));
    EXPECT_NE(big.body.find("…\n"), std::string::npos);
    EXPECT_NE(big.body.find("more lines left out"), std::string::npos);
    EXPECT_NE(to_html(big.body).find("<!-- harbrook:card:C-1 -->"), std::string::npos);

    // Characters, not bytes: "é" takes two bytes.
    for (const std::string& letter : {std::string("x"), std::string("é")}) {
        std::string content;
        for (int i = 0; i < 70'000; ++i)
            content += letter;
        const std::string comment = render_note_comment("C-1", {7, "2026-01-02", content, {}});
        SCOPED_TRACE(letter);
        EXPECT_LE(characters(comment), 65'536u);
        EXPECT_GT(characters(comment), 65'000u);
        EXPECT_TRUE(ends_with_marker(comment, note_marker("C-1", 7)));
        EXPECT_NE(comment.find(letter + "…\n```"),
                  std::string::npos);  // a whole character, then "…"
        EXPECT_NE(comment.find("characters of this note left out"), std::string::npos);
        // The block is closed: the marker stays a comment, outside the code.
        EXPECT_EQ(inspect(to_html(comment)).code.size(), 2u);  // the date, then the note
    }
}

}  // namespace
}  // namespace harbrook::sync::github
