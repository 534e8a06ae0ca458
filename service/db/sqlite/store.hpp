// SqliteStore: the store object. It owns one SQLite connection behind one
// lock; every operation takes the lock for its whole run, so a store may be
// shared by reference between threads. Dropping the store closes the
// connection (for an in-memory database, discarding every record). Stores
// over the same database file, in one process or several, share it safely:
// SQLite's file locks serialise their writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "service/db/sqlite/connection.hpp"
#include "service/db/sqlite/edit_delivery.hpp"
#include "service/db/sqlite/error.hpp"
#include "service/db/sqlite/file_error.hpp"
#include "service/db/sqlite/lease.hpp"
#include "service/db/sqlite/migration.hpp"
#include "service/db/sqlite/mirror_ledger.hpp"
#include "service/db/sqlite/records.hpp"
#include "service/db/sqlite/shopify_sync_state.hpp"
#include "service/db/sqlite/store_batch.hpp"
#include "service/db/sqlite/summary.hpp"

namespace harbrook::db::sqlite {

// The one abnormal end of the core: an operation on a store whose lock was
// poisoned because an earlier operation ended by an exception while it held
// the lock. The connection is never touched again.
class StorePoisoned : public std::runtime_error {
  public:
    StorePoisoned()
        : std::runtime_error(
              "the store's lock is poisoned: an earlier operation ended abnormally while "
              "holding it") {}
};

// The end of a with_connection call made while the same thread already runs
// one on that store, when `work`'s result cannot hold a StoreError: thrown
// before the lock is touched, so nothing waits and nothing is poisoned by it.
// The store's own operations never throw it; they return a misuse error.
class StoreReentered : public std::logic_error {
  public:
    // Also the description of the misuse error that a store operation returns.
    static constexpr const char* kWhat =
        "a store operation was started from inside another operation on the same store and "
        "thread";
    StoreReentered() : std::logic_error(kWhat) {}
};

// The failure of opening a store. open_in_memory: opening the database or
// switching on foreign keys failed (StoreError), or the migrations did
// (MigrationError). open_file: always a FileError, naming the path.
struct OpenError {
    std::variant<StoreError, MigrationError, FileError> cause;
};
[[nodiscard]] std::string to_string(const OpenError& error);
[[nodiscard]] std::string diagnostic(const OpenError& error);

class SqliteStore;

// What a store read through an immutable look (open_to_look) knows of its
// file. SQLite takes no lock for such a read and keeps every page it read,
// so a writer that opens the file and checkpoints into it meanwhile could
// give the read a torn state: the store asks after each operation whether
// the file changed, and reopens. Made by open_file; used under the store's
// lock only.
class FileWatch {
  public:
    struct Reopened {
        Connection connection;
        bool immutable = false;  // still needs watching
    };
    virtual ~FileWatch() = default;
    // Whether the file differs from when the watched connection was opened.
    [[nodiscard]] virtual bool changed() const = 0;
    // A new connection over the file as it is now, from which `changed`
    // is judged.
    [[nodiscard]] virtual std::expected<Reopened, StoreError> reopen() = 0;
};

// A new, empty, private in-memory database with foreign keys enforced and
// every migration applied. On failure nothing is left open.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_in_memory();
// The same with the product's own migrations applied after the core's
// (product_migrations.hpp), as open_file applies them: the store the
// product's tests use. open_in_memory stays exactly the core's schema.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_product_in_memory();

// The application_id that marks an SQLite file as a Harbrook store ("HbSt"
// in ASCII). Written when open_file creates the database; every open checks it.
inline constexpr std::uint32_t kHarbrookApplicationId = 0x48625374;

// How long a commit waits for the disk. full: a write is durable when it
// returns (SQLite's synchronous=FULL). normal: a power cut may lose the last
// commits, never the file's consistency (synchronous=NORMAL).
enum class Durability { full, normal };

struct FileOptions {
    // Create the file (not its folder) when it does not exist, and make a
    // store of an empty file or of an SQLite database with no schema and no
    // application_id. Otherwise such a file is refused.
    bool create_if_missing = true;
    // Open for reading only: nothing is written, not even the migrations,
    // and no companion file is left beside it; the file must already be a
    // current Harbrook store (but see older_schema_readable).
    bool read_only = false;
    // With read_only: also open a store that lacks migrations this build
    // would apply, to read it as it is (for a backup, an integrity check).
    // Its records may not fit this build's reads.
    bool older_schema_readable = false;
    // How long an operation waits for other connections' locks before it
    // fails with SQLite's busy result.
    std::chrono::milliseconds busy_timeout{5000};
    Durability durability = Durability::full;
};

// A store over the database file at `path`: a plain file name, never read as
// a URI. A missing file is created (when allowed) as a Harbrook store. The
// file is opened in WAL mode with foreign keys enforced and the options'
// busy timeout and durability, and every migration is applied under SQLite's
// write lock, so several processes may open the same file at once. A file
// that is not an SQLite database, belongs to another application or was
// written by a newer Harbrook is refused before anything is written to it.
// On failure nothing is left open.
[[nodiscard]] std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                              const FileOptions& options = {});

// What one open_file did to the file, decided under SQLite's write lock: so
// that of several openers at once, only the one that applied a migration
// reports it.
struct AppliedMigrations {
    bool created = false;                  // this open made the file
    std::vector<MigrationRecord> core;     // the core's migrations it applied, in order
    std::vector<MigrationRecord> product;  // then the product's
};
// open_file, also telling what it created and applied (on failure, `applied`
// is left as it was).
[[nodiscard]] std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path& path,
                                                              const FileOptions& options,
                                                              AppliedMigrations& applied);

// A read-only connection to the existing database file at the absolute
// `path` that leaves its folder as it was. A file with a -wal or -journal
// beside it is in use (or needs recovery) and is opened the ordinary way,
// taking part in SQLite's locking: its readers never wait for a WAL writer.
// A file without one has no connection open on it and its content is whole
// in the main file; SQLite's ordinary read-only open would create -wal and
// -shm beside it and leave them there (and fails where the folder may not be
// written), so it is read as immutable. A writer that starts during such a
// read writes into a new WAL this reader does not see, so the read keeps the
// state it began with, unless a checkpoint copies that writer's pages into
// the main file meanwhile (after 1000 pages of writes, or when it closes).
// A bare connection is not guarded against that; a read-only open_file is
// (FileWatch): it reads again, and then fails as busy, when the file changed.
[[nodiscard]] std::expected<Connection, StoreError> open_to_look(const std::filesystem::path& path);

class SqliteStore {
  public:
    SqliteStore(SqliteStore&&) noexcept = default;
    SqliteStore& operator=(SqliteStore&&) noexcept = default;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;
    ~SqliteStore();

    // Runs `work(Connection&)` holding the store's lock, and gives back its
    // result. For the store's own operations and its tests. If `work` ends
    // by an exception, the lock is poisoned for good and the exception goes
    // on; on a poisoned store this throws StorePoisoned without calling
    // `work`.
    //
    // The lock is not recursive, so a call from inside `work` on the same
    // thread (a store operation included) would wait for itself for ever.
    // Such a call is refused at once without touching the lock: when its
    // result can hold a StoreError (every store operation's can), it returns
    // a misuse error; otherwise it throws StoreReentered. Calls from other
    // threads wait as usual.
    //
    // On a store read through an immutable look, a `work` whose result can
    // hold a StoreError runs again (on a fresh connection) when the file
    // changed while it ran, so it must not act outside the connection.
    template <class Work>
    auto with_connection(Work&& work) const -> std::invoke_result_t<Work&, Connection&> {
        return locked(work, nullptr);
    }

    // Whether an operation has poisoned the lock.
    [[nodiscard]] bool is_poisoned() const;

    // ---- Transactions, integrity and backups ----------------------------

    // Runs `work(StoreBatch&)` inside one write transaction (taken at once,
    // BEGIN IMMEDIATE) holding the store's lock. `work` returns
    // std::expected<T, StoreError>: success commits every write it made,
    // failure rolls all of them back; either way its result comes back
    // (or the failure of beginning or committing). Many writes in one
    // transaction wait for the disk once.
    template <class Work>
    auto write_batch(Work&& work) const -> std::invoke_result_t<Work&, StoreBatch&> {
        return with_connection(
            [&](Connection& connection) -> std::invoke_result_t<Work&, StoreBatch&> {
                auto transaction = Transaction::begin_immediate(connection);
                if (!transaction)
                    return std::unexpected(std::move(transaction.error()));
                StoreBatch batch(connection);
                auto result = work(batch);
                if (!result)
                    return result;  // the transaction's destructor rolls back
                if (auto committed = transaction->commit(); !committed)
                    return std::unexpected(std::move(committed.error()));
                return result;
            });
    }

    // The problems that SQLite's integrity_check and foreign_key_check
    // report, then every row of the store's tables that its reads would
    // refuse (text that is not UTF-8, a flag or integer out of range, a
    // value of the wrong type), named by table and key: one text each;
    // empty when the database is sound. When integrity_check stops on a
    // damaged page, the problems it listed come first and its error last.
    [[nodiscard]] std::expected<std::vector<std::string>, StoreError> check_integrity() const;

    // Writes a consistent copy of the database, as of one committed state, to
    // `target` through SQLite's backup interface. Other connections keep
    // writing meanwhile; this store's operations wait for the copy. The copy
    // is written to a new file created exclusively beside `target`, synced,
    // then given the name `target` by a rename that never replaces a file:
    // an existing `target` (one that appeared during the copy included) is
    // refused and left as it is. On failure the new file is removed, and no
    // other file is touched.
    // When `cancel` is given and becomes set, the copy stops soon after
    // and fails, leaving nothing behind.
    [[nodiscard]] std::expected<void, FileError> backup_to(
        const std::filesystem::path& target, const std::atomic<bool>* cancel = nullptr) const;

    // ---- Cards ----------------------------------------------------------
    // Every operation below returns its result or the StoreError of the
    // first statement that failed. Writes of several statements run inside a
    // savepoint: they either complete or leave the database as it was.

    // Saves a card with its product names and notes. The card row is updated
    // in place (its issue number is kept; the record's is ignored); product
    // names are rewritten in list order; notes are diffed by (note_date,
    // content), so an unchanged note keeps its row, author and sync time.
    [[nodiscard]] std::expected<void, StoreError> upsert_card(const CardRow& card) const;
    // Every card ordered by card_id, each with its product names (by
    // position) and notes (newest first).
    [[nodiscard]] std::expected<std::vector<CardRow>, StoreError> read_all_cards() const;
    // One card by its key, built by the same code as read_all_cards builds
    // each card; absent when there is no such card. Reads that card's rows
    // only, so another card's damaged row cannot fail it.
    [[nodiscard]] std::expected<std::optional<CardRow>, StoreError> load_card(
        const std::string& card_id) const;
    // Sets the card's GitHub issue number; no such card changes nothing.
    [[nodiscard]] std::expected<void, StoreError> set_card_issue_number(const std::string& card_id,
                                                                        std::int64_t number) const;
    // The card's issue number; absent when the card or its number is absent.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> read_card_issue_number(
        const std::string& card_id) const;

    // ---- Products and serial units --------------------------------------

    // Replaces the product whole (an absent issue number clears the stored one).
    [[nodiscard]] std::expected<void, StoreError> upsert_product(const ProductRow& product) const;
    // Every product ordered by name (byte-wise).
    [[nodiscard]] std::expected<std::vector<ProductRow>, StoreError> read_all_products() const;
    [[nodiscard]] std::expected<std::optional<ProductRow>, StoreError> read_product_by_id(
        const std::string& product_id) const;
    // Inserts a unit; for a stored (serial_id, product_id) only fills an
    // assignment column that is still NULL: the first assignment wins, and
    // state and issue number stay as stored.
    [[nodiscard]] std::expected<void, StoreError> upsert_unit(const SerialUnitRow& unit) const;
    // The product's units ordered by serial_id.
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_product(
        const std::string& product_id) const;
    // The first unit with that serial, whatever its product.
    [[nodiscard]] std::expected<std::optional<SerialUnitRow>, StoreError> read_unit_by_id(
        const std::string& serial_id) const;
    // Sets state, card and time of every unit with that serial (absent
    // clears); product and issue number are untouched.
    [[nodiscard]] std::expected<void, StoreError> update_unit_state(
        const std::string& serial_id, const std::string& state,
        const std::optional<std::string>& assigned_card_id,
        const std::optional<std::string>& assigned_at) const;
    // The units assigned to the card, in no particular order.
    [[nodiscard]] std::expected<std::vector<SerialUnitRow>, StoreError> read_units_by_card(
        const std::string& card_id) const;
    // Sets the issue number of every unit with that serial.
    [[nodiscard]] std::expected<void, StoreError> set_unit_issue_number(
        const std::string& serial_id, std::int64_t number) const;

    // ---- Pending edits ---------------------------------------------------

    // Queues an edit stamped with the current UTC time, replacing every
    // earlier edit of the same entity (type and id) and edit type, active or
    // dormant. The new edit is active with retry_count 0.
    [[nodiscard]] std::expected<void, StoreError> enqueue_pending_edit(
        const std::string& entity_type, const std::string& entity_id, const std::string& edit_type,
        const std::string& payload) const;
    // The number of active edits (retry_count below 15).
    [[nodiscard]] std::expected<std::int64_t, StoreError> count_active_pending_edits() const;
    // Whether the entity has an active edit of any edit type.
    [[nodiscard]] std::expected<bool, StoreError> has_pending_edits_for_entity(
        const std::string& entity_type, const std::string& entity_id) const;

    // ---- Edit delivery ----------------------------------------------------
    // The flusher's and the operator's side of the queue. Each write runs in
    // one transaction (a savepoint): it completes or changes nothing. Times
    // are utc::format_utc_timestamp texts chosen by the caller (its clock).

    // Active edits (retry_count below 15) in queue order (ascending id).
    [[nodiscard]] std::expected<std::vector<PendingEditRow>, StoreError> read_active_pending_edits()
        const;
    // Every edit, active or dormant, in queue order.
    [[nodiscard]] std::expected<std::vector<PendingEditRow>, StoreError> list_pending_edits() const;
    // The same edits handed to `visit` one at a time, as visit_card_list
    // hands cards (same rules for `visit`).
    [[nodiscard]] std::expected<void, StoreError> visit_pending_edits(
        const std::function<void(const PendingEditRow&)>& visit) const;
    // Records that a delivery attempt starts: last_attempted_at = `at`, the
    // retry count unchanged. Committed before any request that creates.
    [[nodiscard]] std::expected<void, StoreError> mark_pending_edit_attempt(
        std::int64_t edit_id, const std::string& at) const;
    // Charges a failed attempt: retry_count + 1, last_attempted_at = `at`.
    [[nodiscard]] std::expected<void, StoreError> charge_pending_edit(std::int64_t edit_id,
                                                                      const std::string& at) const;
    // A delivered edit: deletes the edit by its row id (an edit queued again
    // meanwhile has a new id and stays) and, when given, stores the entity's
    // issue number, together in one transaction. An unknown entity type in
    // `issue` is misuse and changes nothing.
    [[nodiscard]] std::expected<void, StoreError> finish_pending_edit(
        std::int64_t edit_id, const std::optional<IssueNumberChange>& issue) const;
    // The card's notes whose synced_at is NULL, oldest first (note_date, then id).
    [[nodiscard]] std::expected<std::vector<UnsyncedNote>, StoreError> read_unsynced_notes(
        const std::string& card_id) const;
    // Sets notes.synced_at of one note row.
    [[nodiscard]] std::expected<void, StoreError> set_note_synced(std::int64_t note_id,
                                                                  const std::string& at) const;
    // Makes the named edits active again (retry_count 0); gives how many
    // rows changed. Unknown ids are skipped. last_attempted_at is kept: the
    // flusher searches from it for what a lost response may have created,
    // so a revived edit falls due within 15 to 25 s of its last attempt.
    [[nodiscard]] std::expected<std::int64_t, StoreError> revive_pending_edits(
        std::span<const std::int64_t> edit_ids) const;
    // The same for every edit in the queue.
    [[nodiscard]] std::expected<std::int64_t, StoreError> revive_all_pending_edits() const;

    // ---- The mirror ledger, pacing log and refusals ----------------------
    // Tables of the product's schema: a store from open_in_memory lacks
    // them, and these operations fail there with the database's error. Each
    // write completes or changes nothing. Texts of times are
    // utc::format_utc_timestamp texts chosen by the caller (its clock).

    // The entity's ledger row; absent when none was ever written.
    [[nodiscard]] std::expected<std::optional<MirrorEntry>, StoreError> read_mirror(
        const std::string& entity_type, const std::string& entity_id) const;
    // A creating request for the entity is about to be sent at `at`: sets
    // create_sent_at unless it is already set (the first time is kept).
    [[nodiscard]] std::expected<void, StoreError> mark_create_sent(const std::string& entity_type,
                                                                   const std::string& entity_id,
                                                                   const std::string& at) const;
    // The entity's issue is known (created, or found by its marker): stores
    // number and id in the ledger and the number in the entity's own row
    // ("card", "product", "unit"), and clears create_sent_at, together. A
    // new number forgets the old issue's parent link.
    [[nodiscard]] std::expected<void, StoreError> record_issue(
        const std::string& entity_type, const std::string& entity_id, std::int64_t number,
        std::optional<std::int64_t> issue_id) const;
    // A unit's link to its product's issue: the parent's number once linked,
    // or the problem that kept it from being linked.
    [[nodiscard]] std::expected<void, StoreError> record_parent(
        const std::string& entity_type, const std::string& entity_id,
        std::optional<std::int64_t> parent_number, const std::optional<std::string>& problem) const;
    // The ledger's rows that note a problem (a unit not under its product's
    // issue), by entity.
    [[nodiscard]] std::expected<std::vector<MirrorProblem>, StoreError> list_mirror_problems()
        const;
    // The note row's comment record; absent when none was ever written.
    [[nodiscard]] std::expected<std::optional<NoteComment>, StoreError> read_note_comment(
        std::int64_t note_id) const;
    // The note's comment is about to be sent at `at` (the first time is kept).
    [[nodiscard]] std::expected<void, StoreError> mark_note_sent(std::int64_t note_id,
                                                                 const std::string& at) const;
    // The note's comment is posted (or found): records it, clears sent_at and
    // sets notes.synced_at = `at`, together.
    [[nodiscard]] std::expected<void, StoreError> record_note_comment(std::int64_t note_id,
                                                                      std::int64_t comment_id,
                                                                      const std::string& at) const;
    // GitHub refused the note's comment for good: kept with the reason, so
    // that delivery skips it.
    [[nodiscard]] std::expected<void, StoreError> refuse_note(std::int64_t note_id,
                                                              const std::string& reason) const;

    // The mutating requests sent at or after `since_ms`, oldest first.
    [[nodiscard]] std::expected<std::vector<LoggedRequest>, StoreError> read_request_log(
        std::int64_t since_ms) const;
    // Logs a request and drops the entries sent more than an hour before it;
    // gives the new entry's id, for record_answer.
    [[nodiscard]] std::expected<std::int64_t, StoreError> log_request(
        const LoggedRequest& request) const;
    // The logged request's answer came at `answered_at_ms`. An entry dropped
    // meanwhile (older than the hour kept) is no failure.
    [[nodiscard]] std::expected<void, StoreError> record_answer(std::int64_t request_id,
                                                                std::int64_t answered_at_ms) const;

    // GitHub refused the edit for good: it goes dormant at once (retry count
    // 15, last_attempted_at = `at`) with the reason kept beside it.
    [[nodiscard]] std::expected<void, StoreError> refuse_pending_edit(std::int64_t edit_id,
                                                                      const std::string& reason,
                                                                      const std::string& at) const;
    // Every stored refusal, by edit id.
    [[nodiscard]] std::expected<std::vector<EditRefusal>, StoreError> list_edit_refusals() const;

    // ---- The Shopify sync's state (product schema) ------------------------

    // The card whose shopify_order_id is `order_id` (the one with the least
    // card_id if several claim it); absent when none does.
    [[nodiscard]] std::expected<std::optional<CardRow>, StoreError> find_card_by_shopify_order_id(
        const std::string& order_id) const;
    // The recipient whose shopify_customer_id is either form of the
    // customer's id (the numeric text or the GraphQL id); the least
    // recipient_id if several match; absent when none does.
    [[nodiscard]] std::expected<std::optional<std::string>, StoreError>
    find_recipient_by_shopify_customer(const std::string& legacy_id,
                                       const std::string& graphql_id) const;
    // The shop's row; absent before its first committed page.
    [[nodiscard]] std::expected<std::optional<ShopifySyncRow>, StoreError> read_shopify_sync(
        const std::string& shop) const;
    // The shop's bulk import (shopify_bulk_import.cpp); absent before one started.
    [[nodiscard]] std::expected<std::optional<ShopifyBulkRow>, StoreError> read_shopify_bulk(
        const std::string& shop) const;
    // Every shop's row, ordered by shop.
    [[nodiscard]] std::expected<std::vector<ShopifySyncRow>, StoreError> read_all_shopify_syncs()
        const;
    // The stamp (the light fields as the sync stores them) last written for
    // each of `order_ids` of the shop, by order id; orders without one are
    // left out. One read snapshot for all of them.
    [[nodiscard]] std::expected<std::map<std::string, std::string>, StoreError>
    read_shopify_order_stamps(const std::string& shop,
                              const std::vector<std::string>& order_ids) const;

    // ---- The leases (product schema) ------------------------------------
    // The file's flush lease and each shop's sync lease (LeaseSlot); a store
    // from open_in_memory lacks their tables, and these fail there.

    // Takes the slot's lease for `wanted` when it is free, expired
    // (expires_at at or before `now_ms`) or already `wanted.holder`'s, and
    // renews it to `wanted.expires_at_ms`. Gives the lease as it now stands:
    // its holder is `wanted.holder` exactly when the lease was taken.
    [[nodiscard]] std::expected<Lease, StoreError> acquire_lease(const LeaseSlot& slot,
                                                                 const Lease& wanted,
                                                                 std::int64_t now_ms) const;
    // Gives the slot's lease up, if `holder` still holds it.
    [[nodiscard]] std::expected<void, StoreError> release_lease(const LeaseSlot& slot,
                                                                const std::string& holder) const;

    // ---- Summaries for the operator's program ---------------------------
    // Reads only. Each returns its result or the StoreError of the first
    // statement that failed.

    // Cards by shipment status, the number of products, units by state, and
    // the active and dormant edits.
    [[nodiscard]] std::expected<StoreCounts, StoreError> read_counts() const;
    // One row per card, ordered by card_id.
    [[nodiscard]] std::expected<std::vector<CardListRow>, StoreError> list_cards() const;
    // The same rows handed to `visit` one at a time and kept by no one, so
    // memory stays flat in the number of cards. `visit` runs under the
    // store's lock: it must not use this store, nor throw. Stops at the
    // first failed read; rows already visited stay visited.
    [[nodiscard]] std::expected<void, StoreError> visit_card_list(
        const std::function<void(const CardListRow&)>& visit) const;
    // The schema history rows of `list` as stored, ordered by version;
    // empty when the file has no such history table.
    [[nodiscard]] std::expected<std::vector<SchemaHistoryRow>, StoreError> read_schema_history(
        SchemaList list = SchemaList::core) const;

  private:
    // The lock taken, `work` run once, or again while the file it reads
    // changed under an immutable look (see FileWatch) and `*emitted` (a
    // streaming read's "a row went out") is not set.
    template <typename Work>
    auto locked(Work& work, const bool* emitted) const -> std::invoke_result_t<Work&, Connection&> {
        using Result = std::invoke_result_t<Work&, Connection&>;
        if (state_->holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            if constexpr (std::is_constructible_v<Result, std::unexpected<StoreError>>) {
                return Result(std::unexpected(StoreError::misuse(StoreReentered::kWhat)));
            } else {
                throw StoreReentered();
            }
        }
        std::unique_lock lock(state_->mutex);
        if (state_->poisoned)
            throw StorePoisoned();
        const Holding holding(*state_);  // ends before the lock is released
        try {
            if constexpr (std::is_constructible_v<Result, std::unexpected<StoreError>>) {
                if (state_->watch)
                    return watched(work, emitted);
            }
            return work(state_->connection);
        } catch (...) {
            state_->poisoned = true;
            throw;
        }
    }

    // A read through an immutable look trusts no page read while the file
    // changed: the connection is opened afresh (its cache holds the old
    // pages) and the work run again, a bounded number of times.
    template <typename Work>
    auto watched(Work& work, const bool* emitted) const
        -> std::invoke_result_t<Work&, Connection&> {
        using Result = std::invoke_result_t<Work&, Connection&>;
        for (int attempt = 1;; ++attempt) {
            if (auto fresh = refresh_look(); !fresh)
                return Result(std::unexpected(std::move(fresh.error())));
            Result result = work(state_->connection);
            if (look_intact())
                return result;
            if ((emitted != nullptr && *emitted) || attempt == kLookAttempts)
                return Result(std::unexpected(look_kept_changing()));
        }
    }

    // A streaming read: rerun after a change only while nothing went out.
    template <typename Work>
    auto with_connection_streaming(Work&& work, const bool& emitted) const
        -> std::invoke_result_t<Work&, Connection&> {
        return locked(work, &emitted);
    }

    static constexpr int kLookAttempts = 8;
    // Under the lock, with a watch: reopens the connection when the file
    // changed since it was opened (dropping the watch when the file is now
    // read the ordinary way, taking SQLite's locks).
    [[nodiscard]] std::expected<void, StoreError> refresh_look() const;
    // Under the lock: whether the file is as it was when the connection
    // opened (always, without a watch).
    [[nodiscard]] bool look_intact() const;
    [[nodiscard]] static StoreError look_kept_changing();
    void watch_file(std::unique_ptr<FileWatch> watch);

    friend std::expected<SqliteStore, OpenError> open_in_memory();
    friend std::expected<SqliteStore, OpenError> open_file(const std::filesystem::path&,
                                                           const FileOptions&, AppliedMigrations&);
    explicit SqliteStore(Connection connection);

    struct State {
        explicit State(Connection c) : connection(std::move(c)) {}
        std::mutex mutex;
        bool poisoned = false;  // guarded by mutex
        Connection connection;  // guarded by mutex
        // Set while `connection` is an immutable look; guarded by mutex.
        std::unique_ptr<FileWatch> watch;
        // The thread that holds mutex, or none. Written only by that thread
        // under the lock; read without it, where only a thread comparing it
        // with its own id can find its own id there.
        std::atomic<std::thread::id> holder{};
    };
    // Records the calling thread as the lock's holder for its lifetime.
    class Holding {
      public:
        explicit Holding(State& state) noexcept : state_(state) {
            state_.holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Holding() { state_.holder.store(std::thread::id(), std::memory_order_relaxed); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

      private:
        State& state_;
    };
    std::unique_ptr<State> state_;
};

}  // namespace harbrook::db::sqlite
