// The leases, over every slot (the file's flush lease, a shop's sync lease):
// the store's rules for taking, renewing and giving up, and the keeper that
// renews on a thread of its own and notices a take-over. Meant to run under
// ThreadSanitizer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "service/lease/keeper.hpp"
#include "service/platform/process.hpp"
#include "tests/support/eventually.hpp"

namespace harbrook {
namespace {

using db::sqlite::Lease;
using db::sqlite::LeaseSlot;
using db::sqlite::Records;
using db::sqlite::SqliteStore;
using testing::eventually;

// No process has this id here (the kernel's limit is lower).
constexpr std::int64_t kDeadPid = 0x3fffffff;
constexpr std::int64_t kFarFuture = std::numeric_limits<std::int64_t>::max() / 2;

struct SlotCase {
    std::string name;
    LeaseSlot slot;
};

void PrintTo(const SlotCase& c, std::ostream* out) {
    *out << c.name;
}

const auto kSlots =
    ::testing::Values(SlotCase{"flush", LeaseSlot::flush()},
                      SlotCase{"shopify_sync", LeaseSlot::shopify_sync("team.myshopify.com")},
                      SlotCase{"project_sync", LeaseSlot::project_sync("harbrook-team/7")});
const auto kSlotName = [](const ::testing::TestParamInfo<SlotCase>& info) {
    return info.param.name;
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class LeaseTest : public ::testing::TestWithParam<SlotCase> {
  protected:
    const LeaseSlot& slot() const { return GetParam().slot; }

    // The lease as it stands, read by asking for it as nobody at time 0 (a
    // free slot is then taken by "nobody").
    Lease standing() const {
        return store.call(&Records::acquire_lease, slot(), Lease{"nobody", 1, "nowhere", 1}, 0)
            .value();
    }

    const SqliteStore store = db::sqlite::open_app_in_memory().value();
};

// ---- The store's rules ---------------------------------------------------------

TEST_P(LeaseTest, OneHolderAtATimeUntilItExpiresOrIsReleased) {
    const Lease first{"run-a", 11, "alpha", 1'000};
    const Lease second{"run-b", 22, "beta", 2'000};

    EXPECT_EQ(store.call(&Records::acquire_lease, slot(), first, 0).value(), first);
    EXPECT_EQ(store.call(&Records::acquire_lease, slot(), second, 999).value(), first)
        << "held until it expires";
    auto renewed = first;
    renewed.expires_at_ms = 1'500;
    EXPECT_EQ(store.call(&Records::acquire_lease, slot(), renewed, 999).value(), renewed)
        << "its holder renews";
    EXPECT_EQ(store.call(&Records::acquire_lease, slot(), second, 1'500).value(), second)
        << "expired: taken over";
    ASSERT_TRUE(store.call(&Records::release_lease, slot(),
                           "run-a"));  // no longer its holder: nothing happens
    EXPECT_EQ(store.call(&Records::acquire_lease, slot(), first, 1'600).value(), second);
    ASSERT_TRUE(store.call(&Records::release_lease, slot(), "run-b"));
    EXPECT_EQ(store.call(&Records::acquire_lease, slot(), first, 1'600).value(), first);
}

// A holder's name may be the same in several slots (one process keeping a
// flush and a sync): each slot is still taken and given up on its own.
TEST(LeaseSlots, EachSlotIsTakenAndGivenUpOnItsOwn) {
    const SqliteStore store = db::sqlite::open_app_in_memory().value();
    const LeaseSlot slots[] = {LeaseSlot::flush(), LeaseSlot::shopify_sync("a.myshopify.com"),
                               LeaseSlot::shopify_sync("b.myshopify.com"),
                               LeaseSlot::project_sync("team/1"),
                               LeaseSlot::project_sync("team/2")};
    const Lease same{"run", 11, "alpha", kFarFuture};
    for (const LeaseSlot& slot : slots)
        EXPECT_EQ(store.call(&Records::acquire_lease, slot, same, 0).value(), same);

    ASSERT_TRUE(store.call(&Records::release_lease, slots[1], "run"));
    const Lease other{"other", 22, "beta", kFarFuture};
    EXPECT_EQ(store.call(&Records::acquire_lease, slots[0], other, 0).value(), same)
        << "still held";
    EXPECT_EQ(store.call(&Records::acquire_lease, slots[1], other, 0).value(), other) << "given up";
    for (const LeaseSlot& held : {slots[2], slots[3], slots[4]})
        EXPECT_EQ(store.call(&Records::acquire_lease, held, other, 0).value(), same)
            << "still held";
}

// ---- The keeper ----------------------------------------------------------------

TEST_P(LeaseTest, AKeeperHoldsTheLeaseForItsLifeAndGivesItUp) {
    {
        auto keeper = lease::Keeper::take(store, slot());
        ASSERT_TRUE(keeper);
        EXPECT_TRUE((*keeper)->held());
        const Lease mine = standing();
        EXPECT_EQ(mine.pid, ::getpid());
        EXPECT_EQ(mine.host, platform::this_host_name());

        // A second run of this process is not the holder, and the holder lives.
        auto second = lease::Keeper::take(store, slot());
        ASSERT_FALSE(second);
        const auto* held = std::get_if<lease::Held>(&second.error());
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->by, mine);
    }
    EXPECT_EQ(standing().holder, "nobody") << "given up at the end";
}

// Whose lease may be taken over before it expires: only that of a holder
// that has died on this host (another host's processes cannot be asked).
TEST_P(LeaseTest, ADeadHoldersLeaseHereIsTakenOverAtOnceAndNoOtherBeforeItExpires) {
    const std::string here = platform::this_host_name();
    struct Holder {
        const char* name;
        Lease lease;
        bool taken_over;
    };
    const Holder holders[] = {
        {"dead here", {"dead", kDeadPid, here, kFarFuture}, true},
        {"alive here", {"alive", ::getpid(), here, kFarFuture}, false},
        {"elsewhere", {"far", kDeadPid, here + "-elsewhere", kFarFuture}, false},
        {"elsewhere, expired", {"far", kDeadPid, here + "-elsewhere", now_ms() - 1}, true},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        ASSERT_EQ(store
                      .call(&Records::acquire_lease, slot(), holder.lease,
                            std::numeric_limits<std::int64_t>::max())
                      .value(),
                  holder.lease);
        auto keeper = lease::Keeper::take(store, slot());
        EXPECT_EQ(keeper.has_value(), holder.taken_over);
        if (!keeper) {
            ASSERT_TRUE(std::holds_alternative<lease::Held>(keeper.error()));
            EXPECT_EQ(std::get<lease::Held>(keeper.error()).by, holder.lease);
        }
    }
}

// Another run took the lease over (this one stalled past its expiry): the
// next renewal notices, and the keeper then leaves the lease to it.
TEST_P(LeaseTest, ARenewalThatFindsAnotherHolderMarksTheLeaseLost) {
    const lease::Timing quick{std::chrono::minutes(10), std::chrono::milliseconds(10)};
    const Lease other{"other", kDeadPid, "elsewhere", kFarFuture};
    {
        auto keeper = lease::Keeper::take(store, slot(), quick);
        ASSERT_TRUE(keeper);
        const auto taken = standing().expires_at_ms;
        EXPECT_TRUE(eventually([&] { return standing().expires_at_ms > taken; })) << "renewed";
        EXPECT_FALSE((*keeper)->lost());

        ASSERT_EQ(store.call(&Records::acquire_lease, slot(), other, kFarFuture).value(), other);
        EXPECT_TRUE(eventually([&] { return (*keeper)->lost(); }));
        EXPECT_FALSE((*keeper)->held());
    }
    EXPECT_EQ(standing(), other) << "not given up by the keeper that lost it";
}

// A keeper whose renewals stall (the file busy, the process starved) stops
// holding once the lease's lifetime has passed, before any renewal says so.
TEST_P(LeaseTest, AKeeperWithoutARenewalForItsLifetimeNoLongerHolds) {
    const lease::Timing stalled{std::chrono::milliseconds(50), std::chrono::hours(1)};
    auto keeper = lease::Keeper::take(store, slot(), stalled);
    ASSERT_TRUE(keeper);
    EXPECT_TRUE(eventually([&] { return !(*keeper)->held(); }));
    EXPECT_FALSE((*keeper)->lost());
}

INSTANTIATE_TEST_SUITE_P(Slots, LeaseTest, kSlots, kSlotName);

TEST(LeaseHeld, SaysWhoHoldsWhatUntilWhen) {
    const lease::Held held{Lease{"x", 12, "alpha", 1'767'323'045'999}};
    EXPECT_EQ(lease::describe(held, "flush", "this file"),
              "another flush (pid 12 on alpha) holds this file until 2026-01-02T03:04:05Z");
}

}  // namespace
}  // namespace harbrook
