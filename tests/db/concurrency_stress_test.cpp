// One store shared by many threads doing mixed writes and reads: afterwards
// every write is accounted for. And the shipment warning lines stay whole
// when many threads derive at once. Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/db/sqlite/store.hpp"
#include "service/sync/shopify_projection/projection.hpp"

namespace harbrook {
namespace {

using db::sqlite::CardNoteRow;
using db::sqlite::CardRow;
using db::sqlite::ProductRow;
using db::sqlite::SerialUnitRow;
using db::sqlite::SqliteStore;

constexpr int kThreads = 8;
constexpr int kOperationsPerThread = 10'000;
constexpr int kProducts = 4;
constexpr int kEditEntitiesPerThread = 50;

std::string card_id(int thread, int i) {
    return "T" + std::to_string(thread) + "-C" + std::to_string(i);
}

CardRow card_for(int thread, int i) {
    CardRow card;
    card.card_id = card_id(thread, i);
    card.recipient_name = "Recipient " + std::to_string(i);
    card.shipment_status = "Packing";
    card.product_refs_json = R"([{"product_id":"P0","serial_id":"S"}])";
    card.product_names = {"Headset " + std::to_string(i), "Controller", "Cable"};
    card.notes = {CardNoteRow{"2026-01-01", "first " + card.card_id, std::nullopt},
                  CardNoteRow{"2026-01-02", "second " + card.card_id, std::nullopt}};
    return card;
}

// Each thread cycles through five kinds of operation on its own keys, so
// the expected final state is known exactly.
void work(const SqliteStore& store, int thread, std::vector<std::string>& failures) {
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok)
            failures.push_back(what);
    };
    int cards = 0;
    for (int i = 0; i < kOperationsPerThread; ++i) {
        switch (i % 5) {
            case 0: {
                expect(store.upsert_card(card_for(thread, cards)).has_value(), "upsert_card");
                ++cards;
                break;
            }
            case 1: {
                // Assign a unit to this thread's newest card.
                SerialUnitRow unit{"T" + std::to_string(thread) + "-S" + std::to_string(i),
                                   "P" + std::to_string(thread % kProducts),
                                   "Assigned",
                                   card_id(thread, cards - 1),
                                   "2026-04-07T00:00:00Z",
                                   std::nullopt};
                expect(store.upsert_unit(unit).has_value(), "upsert_unit");
                break;
            }
            case 2: {
                const std::string entity = "T" + std::to_string(thread) + "-E" +
                                           std::to_string((i / 5) % kEditEntitiesPerThread);
                expect(store.enqueue_pending_edit("card", entity, "SaveNote", std::to_string(i))
                           .has_value(),
                       "enqueue_pending_edit");
                break;
            }
            case 3: {
                const std::string id = card_id(thread, cards - 1);
                expect(store.set_card_issue_number(id, i).has_value(), "set_card_issue_number");
                auto number = store.read_card_issue_number(id);
                expect(number.has_value() && *number == std::optional<std::int64_t>(i),
                       "read_card_issue_number");
                break;
            }
            default: {
                auto has = store.has_pending_edits_for_entity(
                    "card", "T" + std::to_string(thread) + "-E" +
                                std::to_string(((i - 2) / 5) % kEditEntitiesPerThread));
                expect(has.has_value() && *has, "has_pending_edits_for_entity");
                expect(store.count_active_pending_edits().has_value(),
                       "count_active_pending_edits");
                break;
            }
        }
    }
}

TEST(StoreConcurrency, EveryWriteOfEveryThreadIsAccountedFor) {
    auto opened = db::sqlite::open_in_memory();
    ASSERT_TRUE(opened.has_value());
    const SqliteStore& store = *opened;
    for (int p = 0; p < kProducts; ++p) {
        ASSERT_TRUE(
            store.upsert_product(ProductRow{"P" + std::to_string(p), "Product", {}, {}, {}}));
    }

    std::vector<std::vector<std::string>> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] { work(store, t, failures[t]); });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(failures[t].empty())
            << "thread " << t
            << " first failure: " << (failures[t].empty() ? "" : failures[t].front());
    }

    constexpr int kCardsPerThread = kOperationsPerThread / 5;
    auto cards = store.read_all_cards();
    ASSERT_TRUE(cards.has_value());
    ASSERT_EQ(cards->size(), std::size_t{kThreads * kCardsPerThread});
    std::map<std::string, const CardRow*> by_id;
    for (const CardRow& card : *cards)
        by_id[card.card_id] = &card;
    for (int t = 0; t < kThreads; ++t) {
        for (int c = 0; c < kCardsPerThread; ++c) {
            CardRow expected = card_for(t, c);
            const auto found = by_id.find(expected.card_id);
            ASSERT_NE(found, by_id.end()) << expected.card_id;
            const CardRow& stored = *found->second;
            EXPECT_EQ(stored.product_names, expected.product_names) << expected.card_id;
            // Read back newest first.
            std::reverse(expected.notes.begin(), expected.notes.end());
            EXPECT_EQ(stored.notes, expected.notes) << expected.card_id;
        }
    }

    std::size_t units = 0;
    for (int p = 0; p < kProducts; ++p) {
        auto listed = store.read_units_by_product("P" + std::to_string(p));
        ASSERT_TRUE(listed.has_value());
        units += listed->size();
        for (const SerialUnitRow& unit : *listed) {
            ASSERT_TRUE(unit.assigned_card_id.has_value());
            EXPECT_TRUE(by_id.contains(*unit.assigned_card_id)) << unit.serial_id;
        }
    }
    EXPECT_EQ(units, std::size_t{kThreads * kOperationsPerThread / 5});

    // Every entity keeps exactly one edit: the last one queued for it.
    auto count = store.count_active_pending_edits();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, kThreads * kEditEntitiesPerThread);
    auto payloads = store.with_connection([](db::sqlite::Connection& connection) {
        return connection.query_all("SELECT entity_id, payload FROM pending_edits",
                                    [](const db::sqlite::Row& row) {
                                        db::sqlite::ColumnReader read(row);
                                        return read.finish(std::pair{read.text(0), read.text(1)});
                                    });
    });
    ASSERT_TRUE(payloads.has_value());
    for (const auto& [entity, payload] : *payloads) {
        const int e = std::stoi(entity.substr(entity.find("-E") + 2));
        // The payload of the last edit queued for entity e.
        int last = -1;
        for (int i = 2; i < kOperationsPerThread; i += 5) {
            if ((i / 5) % kEditEntitiesPerThread == e)
                last = i;
        }
        EXPECT_EQ(payload, std::to_string(last)) << entity;
    }
}

TEST(WarningSinkConcurrency, LinesFromManyThreadsStayWhole) {
    using sync::shopify_projection::ShopifyFulfillment;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    sync::shopify_projection::StreamWarningSink sink(file.get());

    constexpr int kDerivesPerThread = 500;
    // Long texts make a torn or interleaved write easy to see.
    auto status_of = [](int thread) { return std::string(2000, static_cast<char>('a' + thread)); };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::vector<ShopifyFulfillment> order = {
                    {"1", "success", {"p1"}, status_of(t)}, {"2", "success", {}, "delivered"}};
                for (int i = 0; i < kDerivesPerThread; ++i)
                    (void)derive(order, sink);
            });
        }
    }

    std::fflush(file.get());
    std::rewind(file.get());
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        expected.insert("[shipment_projection] Unrecognized shipment_status: " + status_of(t));
    }
    std::string line;
    int lines = 0;
    for (int c = std::fgetc(file.get()); c != EOF; c = std::fgetc(file.get())) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        ASSERT_TRUE(expected.contains(line)) << "torn line of " << line.size() << " bytes";
        line.clear();
        ++lines;
    }
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(lines, kThreads * kDerivesPerThread);
}

}  // namespace
}  // namespace harbrook
