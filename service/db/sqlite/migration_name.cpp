/*
 * Classifies code points beyond ASCII by their Unicode general category when a migration name is
 * parsed at run time; class_char settles ASCII itself.
 */
#include "service/db/sqlite/migration_name.hpp"

#include <utf8proc.h>

namespace harbrook::db::sqlite::detail {

bool is_unicode_word(char32_t code_point) noexcept {
    // Both are format characters by category, so the switch below would turn them away.
    if (code_point == 0x200c || code_point == 0x200d)
        return true;  // joiners
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_PC:
            return true;
        default:
            return false;
    }
}

// parse_migration_name matches digits beyond ASCII but then refuses them, as an invalid version
// rather than an invalid name.
bool is_unicode_digit(char32_t code_point) noexcept {
    return utf8proc_category(static_cast<utf8proc_int32_t>(code_point)) == UTF8PROC_CATEGORY_ND;
}

}  // namespace harbrook::db::sqlite::detail
