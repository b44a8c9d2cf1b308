#include "sync/sync_loop.hpp"

#include <condition_variable>
#include <expected>
#include <mutex>

#include "net/auth.hpp"
#include "net/server_client.hpp"
#include "sync/apply_batch.hpp"
#include "sync/audio_files.hpp"
#include "sync/kept_items.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_run.hpp"

namespace kesa::sync {

namespace {

using std::chrono::milliseconds;

// What one long poll ended with.
struct PollOutcome {
    bool woken = false;
    net::ApiResult<Json> answer = Json::object();
};

PollOutcome long_poll(SyncEngine& engine, const store::LocalSettings& settings, int64_t cursor,
                      std::stop_token stop) {
    PollOutcome out;
    net::RequestInterrupt interrupt;
    std::stop_callback on_stop(stop, [&interrupt] { interrupt.interrupt(); });
    if (engine.wake.arm([&interrupt] { interrupt.interrupt(); })) {
        out.woken = true;
        return out;
    }
    out.answer = net::send_authorized(*engine.net(), settings, "GET", changes_path(cursor, true),
                                      std::nullopt, true, &interrupt);
    out.woken = engine.wake.disarm();
    return out;
}

// Applies a non-empty long-poll answer (with its follow-up pages) under the run lock; whether
// it was applied (not when a full run overtook it), or the error text of a failed apply.
std::expected<bool, std::string> apply_long_poll(SyncEngine& engine,
                                                 const store::LocalSettings& settings,
                                                 FeedPage page, int64_t sent_cursor) {
    std::lock_guard run(engine.run_lock);
    // A full run that took the lock first has moved the cursor past this answer, or bound the
    // library to another account: the answer would move the cursor back or write the old
    // account's items under the new binding. The next poll asks again from where things stand.
    if (!account_binding_matches(*engine.db(), settings.server_url, settings.account_id) ||
        read_cursor(*engine.db()) != sent_cursor)
        return false;
    FeedBatch batch;
    batch.items = std::move(page.items);
    batch.cursor = sent_cursor;
    batch.limits = new_feed_limits(engine);
    batch.take_page(page.cursor, page.has_more);
    // A failed follow-up page ends the paging; what came so far is applied.
    (void)fetch_pages(engine, settings, batch);
    auto applied = apply_pulled_batch(engine, batch.items, batch.cursor, settings.device_id);
    if (!applied)
        return std::unexpected(applied.error());
    download_missing_audio(engine, settings);
    publish_synced(engine);
    return true;
}

}  // namespace

bool SystemSyncLoopClock::wait(WakeSignal& signal, milliseconds duration, std::stop_token stop) {
    if (stop.stop_requested())
        return false;
    std::stop_callback on_stop(stop, [&signal] { signal.notify(); });
    bool woken = signal.wait_for(duration);
    return woken && !stop.stop_requested();
}

void SystemSyncLoopClock::sleep(milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, duration, [] { return false; });
}

std::chrono::steady_clock::time_point SystemSyncLoopClock::now() {
    return std::chrono::steady_clock::now();
}

milliseconds next_backoff(milliseconds backoff) {
    return std::min(backoff * 2, kBackoffCap);
}

void run_sync_loop(SyncEngine& engine, std::stop_token stop, SyncLoopClock& clock) {
    milliseconds backoff = kFirstBackoff;
    bool full_run_due = true;
    while (!stop.stop_requested()) {
        auto settings = store::load_local_settings(*engine.db());
        if (!settings) {
            clock.sleep(kSettingsRetry, stop);
            continue;
        }

        if (auto target = run_target_phase(*settings)) {
            SyncStatus status = engine.status_snapshot();
            if (status.phase != *target || status.error) {
                status.phase = *target;
                status.pending_count = 0;
                status.active_origin.reset();
                status.error.reset();
                engine.publish_status(status);
            }
            full_run_due = true;
            clock.wait(engine.wake, kIdleWait, stop);
            continue;
        }

        // An item the server refused is offered again when its delay has passed.
        if (full_run_due || refused_item_due(engine)) {
            if (run_sync_now(engine)) {
                backoff = kFirstBackoff;
                full_run_due = false;
            } else {
                const bool woken = clock.wait(engine.wake, backoff, stop);
                backoff = woken ? kFirstBackoff : next_backoff(backoff);
                continue;
            }
        }

        // The cursor belongs to the bound account; until a full run binds this one, nothing is
        // pulled on it.
        if (!account_binding_matches(*engine.db(), settings->server_url, settings->account_id)) {
            full_run_due = true;
            continue;
        }
        const int64_t cursor = read_cursor(*engine.db());
        const auto sent_at = clock.now();
        PollOutcome poll = long_poll(engine, *settings, cursor, stop);
        if (stop.stop_requested())
            return;
        auto woken = [&] {
            clock.sleep(kWakePause, stop);
            full_run_due = true;
        };
        if (poll.woken) {
            woken();
            continue;
        }
        if (!poll.answer) {
            const net::ApiError& e = poll.answer.error();
            SyncStatus status = engine.status_snapshot();
            status.phase =
                e.is_server(401) || e.is_server(403) ? SyncPhase::AuthRequired : SyncPhase::Offline;
            status.error = net::format_api_error(e);
            engine.publish_status(status);
            full_run_due = true;
            clock.sleep(backoff, stop);
            backoff = next_backoff(backoff);
            continue;
        }
        backoff = kFirstBackoff;
        // An answer that brought nothing new and came back early waits out the floor: a server
        // that answers at once is not asked many times a second, nor made to serve full run
        // after full run.
        auto wait_out_floor = [&] {
            const auto waited = std::chrono::duration_cast<milliseconds>(clock.now() - sent_at);
            if (waited < kLongPollFloor && clock.wait(engine.wake, kLongPollFloor - waited, stop))
                woken();
        };
        FeedPage page = read_feed_page(std::move(*poll.answer));
        // A cursor below the one asked with: this library's position is not on the server's
        // history, and a full run's pull starts again from the beginning.
        const bool behind = page.cursor && *page.cursor < cursor;
        if (page.items.empty() || behind) {
            wait_out_floor();
            if (behind)
                full_run_due = true;
            continue;
        }
        auto applied = apply_long_poll(engine, *settings, std::move(page), cursor);
        if (!applied) {
            // A batch that cannot be written is not "synced": it is shown, and the next try is
            // a full run after the backoff rather than the same poll at once.
            SyncStatus status = engine.status_snapshot();
            status.phase = SyncPhase::Error;
            status.error = net::format_api_error(local_failure(applied.error()));
            engine.publish_status(status);
            full_run_due = true;
            clock.sleep(backoff, stop);
            backoff = next_backoff(backoff);
            continue;
        }
        // Items that leave the cursor where it was (ones the library has, or that are no
        // changes at all) are nothing new either.
        if (*applied && read_cursor(*engine.db()) == cursor)
            wait_out_floor();
    }
}

void start_sync_loop(SyncEngine& engine) {
    engine.loop = std::jthread([&engine](std::stop_token stop) {
        SystemSyncLoopClock clock;
        run_sync_loop(engine, stop, clock);
    });
}

}  // namespace kesa::sync
