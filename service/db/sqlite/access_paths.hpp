// The indexes behind the store's own queries, which open_in_memory creates
// after the migrations. They are not part of the schema history: they can be
// rebuilt at any time and change no table.
#pragma once

#include <string_view>

namespace harbrook::db::sqlite {

inline constexpr std::string_view kAccessPaths = R"sql(
CREATE INDEX IF NOT EXISTS harbrook_card_product_names_by_card
    ON card_product_names(card_id, position);
CREATE INDEX IF NOT EXISTS harbrook_notes_by_card ON notes(card_id, id);
CREATE INDEX IF NOT EXISTS harbrook_units_by_card ON serial_instances(assigned_card_id);
CREATE INDEX IF NOT EXISTS harbrook_units_by_product ON serial_instances(product_id, serial_id);
CREATE INDEX IF NOT EXISTS harbrook_pending_edits_by_entity
    ON pending_edits(entity_type, entity_id, edit_type);
CREATE INDEX IF NOT EXISTS harbrook_pending_edits_by_retry_count ON pending_edits(retry_count);
)sql";

}  // namespace harbrook::db::sqlite
