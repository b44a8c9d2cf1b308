// The shared sync state: the first status, the decimal rule of sync_meta and the wake signal.

#include <gtest/gtest.h>

#include <chrono>

#include "app_fixture.hpp"
#include "store/schema.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_meta.hpp"

namespace kesa::test {
namespace {

using namespace std::chrono_literals;

// The whole text must be one number: a single leading sign and leading zeros are accepted, so "+5"
// gives 5 and "0012" gives 12, but spaces are not trimmed and a second sign is refused. Both ends
// of the int64_t range convert, and one past the maximum gives nullopt instead of a wrapped or
// clamped value.
TEST(SyncState, DecimalTextsConvertOnlyWhenWhollyAnInteger) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"5", 5},
        {"+5", 5},
        {"-12", -12},
        {"0012", 12},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.0", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes keep the empty and the space-padded texts readable in a failure message.
        EXPECT_EQ(sync::parse_i64_text(text), expected) << '"' << text << '"';
    }
}

TEST(SyncState, TheFirstStatusTakesLastSyncAtWhenItConverts) {
    // An outer nullopt means that no row is written, while "" is a row holding empty text. Both
    // must end as no sync time, and so must "12a".
    const std::pair<std::optional<const char*>, std::optional<int64_t>> cases[] = {
        {std::nullopt, std::nullopt},
        {"1765800000000", 1765800000000},
        {"+5", 5},
        {"12a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [stored, expected] : cases) {
        // Each case gets its own library, so a value stored by one cannot reach the next.
        TempDir dir;
        auto db = store::open_library_database(dir.path()).value();
        if (stored) {
            // Stored before the engine is created, because the test is about the status the engine
            // starts with.
            ASSERT_TRUE(sync::set_sync_meta(*db, sync::kMetaLastSyncAt, *stored).has_value());
        }
        auto engine = sync::new_sync_engine(db, nullptr, nullptr, nullptr);
        sync::SyncStatus first = engine->status_snapshot();
        EXPECT_EQ(first.last_synced_at, expected);
        EXPECT_EQ(first.phase, sync::SyncPhase::Idle);
        EXPECT_EQ(first.pending_count, 0u);
    }
}

TEST(SyncState, AFreshLibraryAnswersTheIdleStatus) {
    TempDir dir;
    auto db = store::open_library_database(dir.path()).value();
    auto engine = sync::new_sync_engine(db, nullptr, nullptr, nullptr);
    // Comparing the whole text fixes the key order too, and requires absent values to be written
    // as null rather than left out.
    EXPECT_EQ(
        sync::serialize_sync_status(engine->status_snapshot()),
        R"({"phase":"idle","lastSyncedAt":null,"pendingCount":0,"activeOrigin":null,"error":null})");
}

TEST(SyncState, PhasesHaveTheirTexts) {
    using P = sync::SyncPhase;
    const std::pair<P, const char*> cases[] = {
        {P::Idle, "idle"},     {P::Paused, "paused"},   {P::Syncing, "syncing"},
        {P::Synced, "synced"}, {P::Offline, "offline"}, {P::AuthRequired, "auth_required"},
        {P::Error, "error"},
    };
    for (const auto& [phase, text] : cases) EXPECT_EQ(sync::sync_phase_text(phase), text);
}

TEST(SyncState, SyncMetaUpsertsByKey) {
    TempDir dir;
    auto db = store::open_library_database(dir.path()).value();
    // A missing key is a successful lookup holding nullopt, not an error, so value() can be called
    // on it.
    EXPECT_EQ(sync::get_sync_meta(*db, "cursor").value(), std::nullopt);
    ASSERT_TRUE(sync::set_sync_meta(*db, "cursor", "4").has_value());
    // The second write to the key must succeed and replace "4", not fail on a duplicate.
    ASSERT_TRUE(sync::set_sync_meta(*db, "cursor", "9").has_value());
    EXPECT_EQ(sync::get_sync_meta(*db, "cursor").value(), "9");
}

class WakeSignals : public AppFixture {};

// Two wakes given while the loop is busy release one wait; the next one waits again.
TEST_F(WakeSignals, AWakeWhileNobodyWaitsIsRememberedOnce) {
    for (WakeSignal* signal : {&state->sync->wake, &state->reminders->wake}) {
        signal->notify();
        signal->notify();
        // A zero wait only polls: the first takes the remembered wake, and the second shows that
        // two notifies were not counted as two.
        EXPECT_TRUE(signal->wait_for(0ms));
        EXPECT_FALSE(signal->wait_for(0ms));
    }
    // A wake given before the loop first waits is not lost.
    state->wake_reminders();
    // The wake is already pending, so the long limit is spent only when the test fails.
    EXPECT_TRUE(state->reminders->wake.wait_for(10s));
}

}  // namespace
}  // namespace kesa::test
