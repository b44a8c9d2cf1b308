#include "sync/push_cycles.hpp"

#include <limits>
#include <map>
#include <set>
#include <span>

#include "net/auth.hpp"
#include "net/blobs.hpp"
#include "net/server_client.hpp"
#include "store/attachments.hpp"
#include "sync/agreed_notes.hpp"
#include "sync/audio_files.hpp"
#include "sync/kept_items.hpp"
#include "sync/local_changes.hpp"
#include "sync/apply_batch.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_pass.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace kesa::sync {

namespace {

// Hashes of audio that a live attachment of the library still uses: its stored hash, the
// hash recorded when it was last synced and the hash of its file. The stored column alone
// misses attachments whose hash was never written to it.
std::set<std::string> live_audio_hashes(SyncEngine& engine) {
    std::set<std::string> used;
    std::vector<std::pair<std::string, std::string>> files;
    {
        auto guard = engine.db()->lock();
        auto stmt = guard.conn().prepare(
            "SELECT a.audio_path, a.audio_sha256, s.blob_sha256 FROM audio_attachments a LEFT "
            "JOIN sync_state s ON s.entity_type='attachment' AND s.entity_id=a.id WHERE "
            "a.deleted_at IS NULL");
        if (!stmt)
            return used;
        while (true) {
            auto more = stmt->step();
            if (!more || !*more)
                break;
            if (auto h = stmt->opt_text(1))
                used.insert(*h);
            if (auto h = stmt->opt_text(2))
                used.insert(*h);
            files.emplace_back(stmt->text(0), "");
        }
    }
    const auto& dir = engine.db()->files_dir();
    for (const auto& [path, unused] : files) {
        if (!store::audio_file_available(dir, path))
            continue;
        if (auto sha = cached_file_sha256(engine, dir / path))
            used.insert(*sha);
    }
    return used;
}

void delete_orphans(SyncEngine& engine, const store::LocalSettings& settings,
                    const std::vector<std::string>& orphans) {
    if (orphans.empty())
        return;
    const auto used = live_audio_hashes(engine);
    for (const auto& sha : orphans) {
        if (used.contains(sha))
            continue;
        auto token = net::get_access_token(*engine.net(), settings);
        if (!token)
            continue;
        auto deleted = net::delete_blob(*engine.net(), settings.server_url, sha, *token);
        if (deleted || !deleted.error().is_server(401))
            continue;
        engine.net()->clear_token_cache();
        token = net::get_access_token(*engine.net(), settings);
        if (token)
            (void)net::delete_blob(*engine.net(), settings.server_url, sha, *token);
    }
}

}  // namespace

std::vector<Json> collect_server_items(const Json& conflicts) {
    std::vector<Json> items;
    if (!conflicts.is_array())
        return items;
    for (const auto& conflict : conflicts) {
        if (!conflict.is_object())
            continue;
        if (const Json* item = find_member(conflict, "serverItem"))
            items.push_back(*item);
    }
    return items;
}

namespace {

AcceptedEntry read_accepted_entry(const Json& entry) {
    AcceptedEntry a;
    if (!entry.is_object())
        return a;
    if (const Json* v = find_member(entry, "entityType"); v && v->is_string())
        a.entity_type = v->get<std::string>();
    if (const Json* v = find_member(entry, "entityId"); v && v->is_string())
        a.entity_id = v->get<std::string>();
    if (const Json* v = find_member(entry, "revision"); v)
        a.revision = get_i64(*v).value_or(1);
    if (const Json* v = find_member(entry, "seq"); v)
        a.seq = get_i64(*v).value_or(0);
    return a;
}

}  // namespace

PushAnswer read_push_answer(const Json& answer) {
    PushAnswer out;
    if (!answer.is_object())
        return out;
    if (const Json* accepted = find_member(answer, "accepted"); accepted && accepted->is_array()) {
        out.accepted.emplace();
        for (const Json& entry : *accepted) out.accepted->push_back(read_accepted_entry(entry));
    }
    const Json* conflicts = find_member(answer, "conflicts");
    if (conflicts && conflicts->is_array() && !conflicts->empty()) {
        out.conflicted = true;
        out.server_items = collect_server_items(*conflicts);
    }
    return out;
}

store::DbResult<void> record_accepted(store::Database& db,
                                      const std::vector<AcceptedEntry>& accepted,
                                      const PendingByKey& lookup, int64_t now,
                                      std::vector<std::string>& orphans) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(store::Transaction::begin(conn));
    int64_t cursor = 0;
    {
        auto stmt = TRY(conn.prepare("SELECT value FROM sync_meta WHERE key=?1"));
        stmt.bind(1, kMetaCursor);
        if (TRY(stmt.step()))
            cursor = cursor_from_text(stmt.text(0));
    }
    for (const AcceptedEntry& a : accepted) {
        auto it = lookup.find({a.entity_type, a.entity_id});
        if (it != lookup.end()) {
            const PendingChange& change = *it->second;
            TRY_VOID(
                conn.run("INSERT OR REPLACE INTO sync_state(entity_type,entity_id,server_revision,"
                         "synced_local_revision,synced_payload_hash,last_synced_at,blob_sha256) "
                         "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                         a.entity_type, a.entity_id, a.revision, change.local_revision,
                         change.payload_hash, now, change.blob_sha256));
            if (a.entity_type == kEntityNote)
                TRY_VOID(record_pushed_note(conn, change, a.revision));
            const Json* deleted = find_member(change.item, "deletedAt");
            if (a.entity_type == "attachment" && deleted && !deleted->is_null() &&
                change.blob_sha256) {
                auto used = conn.prepare(
                    "SELECT EXISTS(SELECT 1 FROM audio_attachments WHERE deleted_at IS NULL AND "
                    "audio_sha256=?1)");
                if (used) {
                    used->bind(1, *change.blob_sha256);
                    auto row = used->step();
                    if (row && *row && used->int64(0) == 0)
                        orphans.push_back(*change.blob_sha256);
                }
            }
        }
        // The cursor arrives from the server and may already be the largest seq there is.
        if (cursor < std::numeric_limits<int64_t>::max() && a.seq == cursor + 1)
            cursor = a.seq;
    }
    TRY_VOID(
        conn.run("INSERT INTO sync_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
                 "value=excluded.value",
                 kMetaCursor, std::to_string(cursor)));
    return tx.commit();
}

namespace {

// What a pass may spend on refused pushes. A refused chunk is offered again in halves, so that
// one refused item costs about 2 log2(100) requests and never holds back the others. A server
// that refuses whatever it is offered (one that refused three items offered alone before it
// answered any push of the pass), or more than kRefusedPushesPerPass pushes, refuses the pass:
// the pass ends with its answer instead of offering the library item by item.
inline constexpr int kRefusedPushesPerPass = 64;
inline constexpr int kRefusedAloneToRefuseThePass = 3;

using EntityKey = std::pair<std::string, std::string>;

struct PushBudget {
    int refused_pushes = 0;
    int refused_alone = 0;
    bool answered = false;
    std::vector<EntityKey> refused;  // the items refused alone, in this pass
    std::set<EntityKey> settled;     // the items answered or refused alone, in this pass
};

KeptItem refused_change(SyncEngine& engine, const PendingChange& change,
                        const net::ApiError& error) {
    return {change.entity_type, change.entity_id, change.payload_hash,
            describe_entity(*engine.db(), change.entity_type, change.entity_id),
            "the server refused it (" + net::format_api_error(error) + ")"};
}

// Pushes one chunk and records its answer; a refused chunk is offered again in halves, and a
// refused single item is kept here. The error ends the pass.
net::ApiResult<void> push_chunk(SyncEngine& engine, const store::LocalSettings& settings,
                                std::span<const PendingChange> chunk, PushBudget& budget,
                                std::vector<std::string>& orphans, bool& conflicted) {
    Json items = Json::array();
    PendingByKey lookup;
    for (const PendingChange& change : chunk) {
        items.push_back(change.item);
        lookup[{change.entity_type, change.entity_id}] = &change;
    }
    auto answer = net::send_authorized(*engine.net(), settings, "POST", "/v1/sync/push",
                                       Json{{"items", std::move(items)}}, false);
    if (!answer) {
        const net::ApiError& error = answer.error();
        if (!refused_for_good(error))
            return std::unexpected(error);
        ++budget.refused_pushes;
        if (chunk.size() == 1) {
            const PendingChange& change = chunk.front();
            if (!budget.answered && ++budget.refused_alone >= kRefusedAloneToRefuseThePass)
                return std::unexpected(error);
            refuse_item(engine, refused_change(engine, change, error));
            budget.refused.emplace_back(change.entity_type, change.entity_id);
            budget.settled.emplace(change.entity_type, change.entity_id);
            return {};
        }
        if (budget.refused_pushes >= kRefusedPushesPerPass)
            return std::unexpected(error);
        const size_t half = chunk.size() / 2;
        TRY_VOID(push_chunk(engine, settings, chunk.first(half), budget, orphans, conflicted));
        return push_chunk(engine, settings, chunk.subspan(half), budget, orphans, conflicted);
    }
    budget.answered = true;
    for (const PendingChange& change : chunk) {
        forget_refusal(engine, change.entity_type, change.entity_id);
        budget.settled.emplace(change.entity_type, change.entity_id);
    }
    const int64_t now = now_unix_millis();
    const PushAnswer read = read_push_answer(*answer);
    if (read.accepted)
        (void)record_accepted(*engine.db(), *read.accepted, lookup, now, orphans);
    if (read.conflicted) {
        conflicted = true;
        if (!read.server_items.empty())
            (void)apply_pulled_batch(engine, read.server_items, read_cursor(*engine.db()),
                                     settings.device_id);
    }
    return {};
}

net::ApiResult<void> push_in_chunks(SyncEngine& engine, const store::LocalSettings& settings,
                                    std::span<const PendingChange> all, PushBudget& budget,
                                    std::vector<std::string>& orphans, bool& conflicted) {
    for (size_t start = 0; start < all.size(); start += kPushChunk)
        TRY_VOID(push_chunk(engine, settings,
                            all.subspan(start, std::min(kPushChunk, all.size() - start)), budget,
                            orphans, conflicted));
    return {};
}

// The changes of the library that are not refused, and apart from them the refused ones due to
// be offered again; the refused ones not yet due are kept here.
struct CollectedChanges {
    std::vector<PendingChange> fresh;
    std::vector<PendingChange> due;
};

CollectedChanges sort_refused(SyncEngine& engine, std::vector<PendingChange> changes) {
    CollectedChanges out;
    for (PendingChange& change : changes) {
        switch (refusal_of(engine, change.entity_type, change.entity_id, change.payload_hash)) {
            case Refusal::None:
                out.fresh.push_back(std::move(change));
                break;
            case Refusal::Due:
                out.due.push_back(std::move(change));
                break;
            case Refusal::Waiting:
                break;
        }
    }
    return out;
}

// Offers the refused changes that are due again, on their own, after the others. A server that
// still refuses them does not end the pass: what it did not get to is refused once more.
net::ApiResult<void> offer_refused_again(SyncEngine& engine, const store::LocalSettings& settings,
                                         std::span<const PendingChange> due, PushBudget& budget,
                                         std::vector<std::string>& orphans, bool& conflicted) {
    auto offered = push_in_chunks(engine, settings, due, budget, orphans, conflicted);
    if (offered || !refused_for_good(offered.error()))
        return offered;
    for (const PendingChange& change : due)
        if (!budget.settled.contains({change.entity_type, change.entity_id}))
            refuse_item(engine, refused_change(engine, change, offered.error()));
    return {};
}

}  // namespace

net::ApiResult<void> push_cycles(SyncEngine& engine, const store::LocalSettings& settings,
                                 const UploadedBlobs& uploaded_blobs) {
    PushBudget budget;
    for (int cycle = 0; cycle < kPushCycles; ++cycle) {
        // The preferences item is built from the settings as the pull and the conflicts of the
        // cycles before have left them, not from the copy the pass started with: that copy
        // would push back what the pull just replaced.
        auto current = store::load_local_settings(*engine.db());
        if (!current)
            return std::unexpected(local_failure(store::sql_error_message(current.error())));
        auto collected = collect_local_changes(engine, *current, uploaded_blobs);
        if (!collected)
            return std::unexpected(local_failure(collected.error()));
        CollectedChanges changes = sort_refused(engine, std::move(*collected));
        if (changes.fresh.empty() && changes.due.empty())
            return {};
        SyncStatus status = engine.status_snapshot();
        status.pending_count = changes.fresh.size() + changes.due.size();
        engine.publish_status(status);

        std::vector<std::string> orphans;
        bool conflicted = false;
        auto pushed = push_in_chunks(engine, settings, changes.fresh, budget, orphans, conflicted);
        if (!pushed) {
            // A server that refuses the pass has refused none of its items in particular.
            if (refused_for_good(pushed.error()))
                for (const auto& [type, id] : budget.refused) forget_refusal(engine, type, id);
            return pushed;
        }
        TRY_VOID(offer_refused_again(engine, settings, changes.due, budget, orphans, conflicted));
        delete_orphans(engine, settings, orphans);
        if (!conflicted)
            return {};
    }
    return {};
}

}  // namespace kesa::sync
