// Records: every record operation of the store, over one connection. Each
// operation is written once, in the file of its concept (cards.hpp,
// products.hpp, recipients.hpp, team_writes.hpp, edit_queue.hpp,
// mirror_ledger.hpp, shopify_sync_state.hpp, shopify_bulk_import.hpp,
// project_sync_state.hpp, lease.hpp, summary.hpp), and reached the same way
// whether it runs alone or with others in one transaction: SqliteStore hands
// a Records to the work of with_records (under the store's lock) and of
// write_batch (under the lock, inside one write transaction), and runs a
// single operation with
// call(&Records::op, args...).
//
// A Records is a view: it owns nothing, lives only for the work it was
// handed to, on that thread, and must not outlive it. Only SqliteStore makes
// one, so every use holds the store's lock from the first statement to the
// complete result.
#pragma once

#include "service/db/sqlite/cards.hpp"
#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/edit_queue.hpp"
#include "service/db/sqlite/lease.hpp"
#include "service/db/sqlite/mirror_ledger.hpp"
#include "service/db/sqlite/products.hpp"
#include "service/db/sqlite/project_sync_state.hpp"
#include "service/db/sqlite/recipients.hpp"
#include "service/db/sqlite/shopify_bulk_import.hpp"
#include "service/db/sqlite/shopify_sync_state.hpp"
#include "service/db/sqlite/summary.hpp"
#include "service/db/sqlite/team_writes.hpp"

namespace harbrook::db::sqlite {

class SqliteStore;

class Records final : public CardRecords,
                      public ProductRecords,
                      public RecipientRecords,
                      public TeamWriteRecords,
                      public EditQueueRecords,
                      public MirrorLedgerRecords,
                      public ShopifySyncRecords,
                      public ShopifyBulkImportRecords,
                      public ProjectSyncRecords,
                      public LeaseRecords,
                      public SummaryRecords {
  public:
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

  private:
    friend class SqliteStore;
    explicit Records(Connection& connection)
        : CardRecords(connection),
          ProductRecords(connection),
          RecipientRecords(connection),
          TeamWriteRecords(connection),
          EditQueueRecords(connection),
          MirrorLedgerRecords(connection),
          ShopifySyncRecords(connection),
          ShopifyBulkImportRecords(connection),
          ProjectSyncRecords(connection),
          LeaseRecords(connection),
          SummaryRecords(connection) {}
};

}  // namespace harbrook::db::sqlite
