/*
 * Carries out a whole sync in a fixed order: register the device, pull the feed, fetch audio,
 * upload blobs, push local changes. pull_changes alternates between fetch_pages, which fills a
 * FeedBatch over the network, and applying that batch to the library, until the feed ends or the
 * shared FeedLimits stop it. The position in the feed lives in the database between batches.
 * Failures travel up as ApiError, and run_sync_now turns them into the shown phase.
 */
#include "sync/sync_pass.hpp"

#include <algorithm>
#include <iostream>

#include "net/auth.hpp"
#include "sync/apply_batch.hpp"
#include "sync/audio_files.hpp"
#include "sync/blob_uploads.hpp"
#include "sync/kept_items.hpp"
#include "sync/push_cycles.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_run.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace kesa::sync {

FeedPage read_feed_page(Json answer) {
    FeedPage page;
    if (!answer.is_object())
        return page;
    if (auto it = answer.find("items"); it != answer.end() && it->is_array())
        page.items = std::move(it->get_ref<Json::array_t&>());
    // A cursor below 0 is no feed position: stored, it would be asked with and refused by the
    // server on every later request.
    if (auto it = answer.find("cursor"); it != answer.end()) {
        if (auto cursor = get_i64(*it); cursor && *cursor >= 0)
            page.cursor = *cursor;
    }
    // A hasMore that is not a JSON boolean, such as 1 or "true", counts as false, so an odd answer
    // ends the pull.
    if (auto it = answer.find("hasMore"); it != answer.end())
        page.has_more = it->is_boolean() && it->get<bool>();
    return page;
}

std::string changes_path(int64_t since, bool long_poll) {
    std::string path = "/v1/sync/changes?since=" + std::to_string(since) +
                       "&limit=" + std::to_string(kFeedPageLimit);
    if (long_poll)
        path += "&wait=25";
    return path;
}

int64_t cursor_from_text(std::string_view text) {
    return std::max<int64_t>(0, parse_i64_text(text).value_or(0));
}

int64_t read_cursor(store::Database& db) {
    auto stored = get_sync_meta(db, kMetaCursor);
    if (!stored || !*stored)
        return 0;
    return cursor_from_text(**stored);
}

net::ApiError local_failure(std::string text) {
    return net::ApiError::local(std::move(text));
}

SyncPhase failure_phase(const net::ApiError& error) {
    if (error.is_server(401) || error.is_server(403))
        return SyncPhase::AuthRequired;
    if (error.kind == net::ApiError::Kind::Transport)
        return SyncPhase::Offline;
    return SyncPhase::Error;
}

void register_device(SyncEngine& engine, const store::LocalSettings& settings) {
    // The key holds the name as stored, while the request sends it trimmed, so even a change of
    // blanks alone registers again.
    const std::string key =
        settings.server_url + "|" + settings.device_id + "|" + settings.device_name;
    // Held across the request: a second caller waits, then finds the key cached and sends nothing.
    std::lock_guard lock(engine.registration_mutex);
    if (engine.registration_cache == key)
        return;
    std::string name(unicode::trim_white_space(settings.device_name));
    if (name.empty())
        name = "Linux PC";
    auto answer = net::send_authorized(*engine.net(), settings, "PUT", "/v1/accounts/device",
                                       Json{{"name", name}, {"platform", "linux"}}, false);
    if (answer)
        engine.registration_cache = key;
}

namespace {

// About the length of the value's JSON text (escapes and number digits not counted exactly):
// the measure of what a held batch costs. Nesting is bounded by the reader's depth limit.
size_t json_text_size(const Json& value) {
    // For {"id":"ab"} this gives 2 for the braces, 2 + 4 for the key and 2 + 2 for the string: 12,
    // against 11 real characters.
    switch (value.type()) {
        case Json::value_t::object: {
            size_t size = 2;
            for (auto it = value.begin(); it != value.end(); ++it)
                size += it.key().size() + 4 + json_text_size(it.value());
            return size;
        }
        case Json::value_t::array: {
            size_t size = 2;
            for (const Json& element : value) size += 1 + json_text_size(element);
            return size;
        }
        case Json::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        default:
            return 8;
    }
}

}  // namespace

void FeedBatch::take_page(std::optional<int64_t> page_cursor, bool has_more) {
    // The position before this page has to be counted before it is overwritten, or a cursor that
    // stands still would look like progress on the first page.
    highest = std::max(highest, cursor);
    if (page_cursor)
        cursor = *page_cursor;
    // From 100, a page with cursor 150 goes on and raises highest to 150; a next page that answers
    // 150 again, or has no cursor, ends the batch even if it promises more.
    more = has_more && cursor > highest;
    highest = std::max(highest, cursor);
}

FeedLimits new_feed_limits(SyncEngine& engine) {
    FeedLimits limits;
    limits.deadline = engine.pull_clock() + kFeedPullTime;
    return limits;
}

bool still_syncing(store::Database& db, const store::LocalSettings& settings) {
    auto now = store::load_local_settings(db);
    if (!now)
        return true;
    // run_target_phase gives a phase only when these settings should not sync, hence the negation.
    return !run_target_phase(*now) && now->account_id == settings.account_id &&
           now->device_id == settings.device_id && now->server_url == settings.server_url;
}

namespace {

// Whether the pull may ask for one more page; notes in the limits why not.
bool may_ask_on(SyncEngine& engine, const store::LocalSettings& settings, FeedLimits& limits) {
    // Checked before each request only, so one already under way can run past the deadline.
    if (limits.pages_left == 0 || engine.pull_clock() >= limits.deadline) {
        limits.spent = true;
        return false;
    }
    if (!still_syncing(*engine.db(), settings)) {
        limits.halted = true;
        return false;
    }
    return true;
}

}  // namespace

net::ApiResult<void> fetch_pages(SyncEngine& engine, const store::LocalSettings& settings,
                                 FeedBatch& batch) {
    size_t bytes = 0;
    for (const Json& item : batch.items) bytes += json_text_size(item);
    // may_ask_on comes last because it writes to the limits: a batch that is merely full must not
    // be marked spent or halted, since pull_changes would then stop instead of starting the next
    // batch.
    while (batch.more && batch.items.size() < kFeedBatchItems && bytes < kFeedBatchBytes &&
           may_ask_on(engine, settings, batch.limits)) {
        --batch.limits.pages_left;
        const int64_t asked = batch.cursor;
        auto answer = net::send_authorized(*engine.net(), settings, "GET",
                                           changes_path(asked, false), std::nullopt, false);
        if (!answer)
            return std::unexpected(answer.error());
        FeedPage page = read_feed_page(std::move(*answer));
        // Asked from 900 and answered 40, the batch restarts once. If it happens again, take_page
        // sees 40 below the highest position and ends the batch, so two such answers cannot loop.
        if (page.cursor && *page.cursor < asked && asked > 0 && batch.limits.may_restart) {
            // The server's history does not reach this position (it was restored from an older
            // state, or its feed once ran ahead): what it writes next would sit at positions this
            // library takes for read, and never arrive. Items apply by revision, so what the
            // restart brings again changes nothing that is here.
            std::cerr << "Kesa sync: the change feed answered cursor " << *page.cursor
                      << " when asked from " << asked << "; pulling again from the start\n";
            batch.limits.may_restart = false;
            batch.items.clear();
            bytes = 0;
            batch.cursor = 0;
            // Without this the old peak would stay: after 900, a first page ending at 500 would
            // not count as progress and the restarted pull would stop there.
            batch.highest = std::numeric_limits<int64_t>::min();
            batch.more = true;
            continue;
        }
        for (auto& item : page.items) {
            // Measured before the move below, which empties the item.
            bytes += json_text_size(item);
            batch.items.push_back(std::move(item));
        }
        batch.take_page(page.cursor, page.has_more);
    }
    return {};
}

net::ApiResult<FeedLimits> pull_changes(SyncEngine& engine, const store::LocalSettings& settings) {
    FeedLimits limits = new_feed_limits(engine);
    while (true) {
        const int64_t stored = read_cursor(*engine.db());
        FeedBatch batch;
        batch.cursor = stored;
        batch.more = true;
        // The limits are copied in and back out, so pages, deadline and the single restart cover
        // the whole pull, not each batch.
        batch.limits = limits;
        // On a failed request the local batch is lost and its cursor is not stored, so the next
        // pull asks for those pages again; batches applied in earlier rounds stay.
        TRY_VOID(fetch_pages(engine, settings, batch));
        limits = batch.limits;
        const int64_t since = batch.cursor;

        if (!batch.items.empty()) {
            auto applied = apply_pulled_batch(engine, batch.items, since, settings.device_id);
            if (!applied)
                return std::unexpected(local_failure(applied.error()));
        } else if (since != stored) {
            (void)set_sync_meta(*engine.db(), kMetaCursor, std::to_string(since));
        }
        // Another round follows only when the batch stopped because it was full: 12,000 items in
        // pages of 500 are applied as 5000, 5000 and 2000.
        if (!batch.more || limits.spent || limits.halted)
            return limits;
    }
}

net::ApiResult<void> sync_pass(SyncEngine& engine, const store::LocalSettings& settings) {
    register_device(engine, settings);
    start_kept_items(engine, settings);
    // Only halted ends the pass; a pull that ran out of pages or time still goes on to upload and
    // push.
    if (TRY(pull_changes(engine, settings)).halted)
        return {};
    download_missing_audio(engine, settings);
    // Uploads come before the push because push_cycles is given what they uploaded.
    auto blobs = TRY(upload_blobs(engine, settings));
    TRY_VOID(push_cycles(engine, settings, blobs.uploaded));
    // A change the server neither took nor refused is not synced: the pass did not finish.
    if (const KeptSummary kept = kept_items_summary(engine); kept.unanswered_text) {
        SyncStatus status = engine.status_snapshot();
        status.pending_count = kept.count;
        // run_sync_now starts from this snapshot when it adds phase and error, so the pending
        // count set here survives.
        engine.publish_status(status);
        return std::unexpected(net::ApiError::invalid_response(*kept.unanswered_text));
    }
    // A kept blob error is looked at only now, so it does not keep the local changes from being
    // pushed.
    if (!blobs.kept_error)
        return {};
    SyncStatus status = engine.status_snapshot();
    status.phase = failure_phase(*blobs.kept_error);
    status.error = net::format_api_error(*blobs.kept_error);
    // The larger count is shown, not the sum: 2 pending with 5 failed blobs gives 5, and 7 pending
    // stays 7.
    status.pending_count = std::max<uint64_t>(status.pending_count, blobs.failures);
    engine.publish_status(status);
    // Returned as a failure so that run_sync_now does not go on to publish_synced.
    return std::unexpected(*blobs.kept_error);
}

}  // namespace kesa::sync
