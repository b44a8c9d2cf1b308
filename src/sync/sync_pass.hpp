// The sync pass: one full synchronisation of the library with the account — device
// registration, the change feed pulled in batches, missing audio fetched, missing blobs
// uploaded, local changes pushed in cycles. Also the change-feed reading that the sync loop's
// long poll shares.
//
// A pass runs on the caller's thread and blocks it for every exchange; the caller holds the
// engine's run lock (run_sync_now), so passes never overlap. The database lock is taken only
// for single reads and transactions, never across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/api_error.hpp"
#include "store/settings.hpp"
#include "sync/sync_engine.hpp"
#include "util/json.hpp"

namespace kesa::sync {

inline constexpr int kFeedPageLimit = 500;
// A batch is applied once it holds this many items (so it holds at most this plus one page),
// or once its items come to this many bytes of JSON text (a page's answer may be 64 MiB).
inline constexpr size_t kFeedBatchItems = 5000;
inline constexpr size_t kFeedBatchBytes = 32u << 20;
// The pages one pass (or one long-poll answer with its follow-ups) asks for at most: 500,000
// items at the page limit, far more than a whole library. A feed that promises more for ever
// cannot hold the pass: what came is applied and the pass goes on; the next one asks on.
inline constexpr size_t kFeedPassPages = 1000;
// And the time it pulls for at most (measured by engine.pull_clock): a slow feed that never
// ends would otherwise hold local changes back for as long as its pages take.
inline constexpr std::chrono::seconds kFeedPullTime{60};

// One page of /v1/sync/changes, read leniently: a non-object answer is an empty last page;
// a cursor counts only as a JSON integer from 0 within int64; hasMore only as true.
struct FeedPage {
    std::vector<Json> items;
    std::optional<int64_t> cursor;
    bool has_more = false;
};
FeedPage read_feed_page(Json answer);

// What one pull (a pass's, or a long-poll answer's follow-ups) may still spend, shared by its
// batches, and why it stopped early.
struct FeedLimits {
    size_t pages_left = kFeedPassPages;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // A cursor below the one asked with starts the pull again from 0, once.
    bool may_restart = true;
    // Out of pages or time: what came is applied and the pass goes on.
    bool spent = false;
    // Sync was switched off, or the account or device changed, since the pull began.
    bool halted = false;
};

// Items collected from the feed, the cursor after them and whether the server has more.
struct FeedBatch {
    std::vector<Json> items;
    int64_t cursor = 0;
    bool more = false;
    // The highest cursor the batch has been at, its starting one included.
    int64_t highest = std::numeric_limits<int64_t>::min();
    FeedLimits limits;

    // Takes a page's cursor (when it has one). The batch goes on only while the server
    // promises more and the cursor moves past every position the batch has been at: one that
    // stands still, goes back or swings between two values would be asked for ever.
    void take_page(std::optional<int64_t> page_cursor, bool has_more);
};
// Asks for the next page from batch.cursor while more is promised, pages and time are left,
// the settings still sync the account the pull began with, and fewer than 5000 items and 32 MiB
// are held (the items already in the batch count); the failure of a request ends it (what was
// collected stays in the batch). A page whose cursor is below the one it was asked with says
// that this library's position is not on the server's history: the batch is dropped and the
// pull starts again from 0 (items apply by revision, so what is here already stays as it is).
net::ApiResult<void> fetch_pages(SyncEngine& engine, const store::LocalSettings& settings,
                                 FeedBatch& batch);

// A new pull's limits: its pages, and its time from now on the engine's pull clock.
FeedLimits new_feed_limits(SyncEngine& engine);

// False when the stored settings no longer sync the account, device and server of `settings`
// (sync switched off, signed out, another account); true also when they cannot be read.
bool still_syncing(store::Database& db, const store::LocalSettings& settings);

// "/v1/sync/changes?since={since}&limit=500", with "&wait=25" for the long poll.
std::string changes_path(int64_t since, bool long_poll);

// The stored cursor; 0 when missing, unreadable, not a decimal int64 or below 0 (a position
// the feed never has, left by an earlier version of the program).
int64_t read_cursor(store::Database& db);
// The same rule for a cursor text read by a caller that holds the Database lock.
int64_t cursor_from_text(std::string_view text);

// Local failures inside a pass (the library's database, its files) carry their own text: they
// show as the library's error, never as the network's.
net::ApiError local_failure(std::string text);

// Stage 1: PUT /v1/accounts/device once per registration key (serverUrl|deviceId|deviceName)
// and process; a failure is dropped and retried by the next pass.
void register_device(SyncEngine& engine, const store::LocalSettings& settings);
// Stage 2: pages from the stored cursor, applied in batches of 5000 or more items or 32 MiB,
// at most kFeedPassPages pages and kFeedPullTime in all. The limits it ended with.
net::ApiResult<FeedLimits> pull_changes(SyncEngine& engine, const store::LocalSettings& settings);

// The whole pass; success, or the error that ended it (after its status was published where
// the closing stage does so). A pull halted by the settings ends the pass there, with success:
// nothing is pushed for an account that is no longer synced here.
net::ApiResult<void> sync_pass(SyncEngine& engine, const store::LocalSettings& settings);

// The phase a failed exchange shows: auth_required for 401/403, offline for transport
// failures, error for the rest (local failures among them).
SyncPhase failure_phase(const net::ApiError& error);

}  // namespace kesa::sync
