#include "sync/push_cycles.hpp"

#include <algorithm>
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

// The entity an object names by its text entityType and entityId.
std::optional<std::pair<std::string, std::string>> entity_named(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    const Json* type = find_member(value, "entityType");
    const Json* id = find_member(value, "entityId");
    if (!type || !id || !type->is_string() || !id->is_string())
        return std::nullopt;
    return std::pair{type->get<std::string>(), id->get<std::string>()};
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
        for (const Json& conflict : *conflicts) {
            auto named = entity_named(conflict);
            if (!named && conflict.is_object())
                if (const Json* item = find_member(conflict, "serverItem"))
                    named = entity_named(*item);
            if (named)
                out.conflicts_named.push_back(std::move(*named));
            else
                out.conflict_unnamed = true;
        }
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

// What a pass may spend on pushes that take nothing: refused ones, and ones answered without
// taking or refusing a change. A refused push is offered again in halves down to the single
// change, which is refused for itself (kept_items.hpp) and never holds back the others: finding
// it costs at most kHalvingSteps refused pushes, which it earns back, so that a library with any
// number of refused changes still offers every other change in one pass. Beyond that a pass
// spends at most kFruitlessPushesPerPass; what it then could not offer waits for the next pass,
// and the pass ends with the server's answer instead of "synced".
//
// A server that refuses whatever it is offered (a proxy answering 400 to everything) refuses the
// pass: before it took anything, it refused changes offered alone from kProbes places spread
// over the pass's changes, not from their head, where the library's own refused changes may
// stand. Such a pass ends with its answer after a few requests, and what it learnt says nothing
// about the changes it tried.
inline constexpr int kFruitlessPushesPerPass = 64;
inline constexpr int kHalvingSteps = 8;  // 100, 50, 25, 13, 7, 4, 2, 1
inline constexpr size_t kProbes = 3;

using Changes = std::vector<const PendingChange*>;

ItemKey key_of(const PendingChange& change) {
    return {change.entity_type, change.entity_id};
}

struct PushBudget {
    int fruitless = 0;
    int allowance = kFruitlessPushesPerPass;
    bool took = false;                     // the server took a change of this pass
    std::vector<ItemKey> refused_untaken;  // refused alone before the server took any
    std::optional<net::ApiError> refusal;  // the last refusal of the pass
    size_t accepted = 0;

    bool spent() const { return fruitless >= allowance; }
    bool refused_whole() const { return !took && refused_untaken.size() >= kProbes; }
    bool stopped() const { return spent() || refused_whole(); }
};

// One cycle's offers: what it sends, what it learns, and what it leaves to delete.
struct Offers {
    SyncEngine& engine;
    const store::LocalSettings& settings;
    PushBudget& budget;
    std::span<const PendingChange> fresh;
    std::set<ItemKey> settled{};  // answered or refused alone in this cycle
    std::vector<std::string> orphans{};
    bool conflicted = false;

    bool settled_all(std::span<const PendingChange> changes) const {
        return std::all_of(changes.begin(), changes.end(),
                           [&](const PendingChange& c) { return settled.contains(key_of(c)); });
    }
};

KeptItem kept_change(SyncEngine& engine, const PendingChange& change, std::string reason,
                     bool unanswered) {
    KeptItem kept{change.entity_type, change.entity_id, change.payload_hash,
                  describe_entity(*engine.db(), change.entity_type, change.entity_id),
                  std::move(reason)};
    kept.unanswered = unanswered;
    return kept;
}

void refuse_change(Offers& o, const PendingChange& change, const net::ApiError& error) {
    refuse_item(o.engine,
                kept_change(o.engine, change,
                            "the server refused it (" + net::format_api_error(error) + ")", false));
    o.settled.insert(key_of(change));
}

// Sends one push and records its answer: what the server took, and as unanswered what it
// neither took nor refused. The refusal, when the server refused the push.
net::ApiResult<std::optional<net::ApiError>> push_changes(Offers& o, const Changes& changes) {
    Json items = Json::array();
    PendingByKey lookup;
    for (const PendingChange* change : changes) {
        items.push_back(change->item);
        lookup[key_of(*change)] = change;
    }
    auto answer = net::send_authorized(*o.engine.net(), o.settings, "POST", "/v1/sync/push",
                                       Json{{"items", std::move(items)}}, false);
    if (!answer) {
        if (!is_refusal(answer.error()))
            return std::unexpected(answer.error());
        ++o.budget.fruitless;
        o.budget.refusal = answer.error();
        return std::optional(answer.error());
    }
    const int64_t now = now_unix_millis();
    const PushAnswer read = read_push_answer(*answer);
    std::set<ItemKey> taken(read.conflicts_named.begin(), read.conflicts_named.end());
    if (read.accepted) {
        for (const AcceptedEntry& a : *read.accepted)
            if (lookup.contains({a.entity_type, a.entity_id}) &&
                taken.emplace(a.entity_type, a.entity_id).second)
                ++o.budget.accepted;
        (void)record_accepted(*o.engine.db(), *read.accepted, lookup, now, o.orphans);
    }
    if (read.conflicted) {
        o.conflicted = true;
        if (!read.server_items.empty())
            (void)apply_pulled_batch(o.engine, read.server_items, read_cursor(*o.engine.db()),
                                     o.settings.device_id);
    }
    bool took_any = read.conflict_unnamed;
    for (const PendingChange* change : changes) {
        o.settled.insert(key_of(*change));
        // A conflict that names no entity may be any change's: the next cycle offers it again.
        if (read.conflict_unnamed || taken.contains(key_of(*change))) {
            took_any = true;
            forget_refusal(o.engine, change->entity_type, change->entity_id);
        } else {
            refuse_item(o.engine, kept_change(o.engine, *change,
                                              "the server neither took nor refused it", true));
        }
    }
    if (took_any)
        o.budget.took = true;
    else
        ++o.budget.fruitless;
    return std::nullopt;
}

// Offers changes alone from places spread over the cycle's changes, until the server takes
// one: whether it refuses everything or only what stands first. A change whose refusals are in
// doubt is no probe: a pass refused whole tried it already.
net::ApiResult<void> probe(Offers& o) {
    Changes candidates;
    for (const PendingChange& change : o.fresh)
        if (!o.settled.contains(key_of(change)) &&
            !refusal_doubtful(o.engine, change.entity_type, change.entity_id))
            candidates.push_back(&change);
    std::set<size_t> places;
    for (size_t i = 0; i < kProbes; ++i)
        places.insert((2 * i + 1) * candidates.size() / (2 * kProbes));
    for (size_t place : places) {
        if (place >= candidates.size() || o.budget.took || o.budget.stopped())
            break;
        const PendingChange& change = *candidates[place];
        if (auto refused = TRY(push_changes(o, {&change}))) {
            refuse_change(o, change, *refused);
            o.budget.refused_untaken.push_back(key_of(change));
        }
    }
    return {};
}

// Whether a change was refused before: refused again, it teaches nothing new and does not
// earn the pushes that found it.
enum class Known { Fresh, Refused };

// Offers the changes not yet settled in this cycle; a refused push is offered again in halves,
// and a change refused alone is refused for itself.
net::ApiResult<void> offer(Offers& o, const Changes& chunk, Known known) {
    if (o.budget.stopped())
        return {};
    Changes open;
    for (const PendingChange* change : chunk)
        if (!o.settled.contains(key_of(*change)))
            open.push_back(change);
    if (open.empty())
        return {};
    auto refused = TRY(push_changes(o, open));
    if (!refused)
        return {};
    if (open.size() == 1) {
        refuse_change(o, *open.front(), *refused);
        if (known == Known::Refused)
            return {};
        if (o.budget.took)
            o.budget.allowance += kHalvingSteps;
        else
            o.budget.refused_untaken.push_back(key_of(*open.front()));
        return {};
    }
    // Halving a push of a few meets each of its changes alone soon enough.
    if (known == Known::Fresh && !o.budget.took && open.size() > kProbes)
        TRY_VOID(probe(o));
    const auto half = static_cast<std::ptrdiff_t>(open.size() / 2);
    TRY_VOID(offer(o, Changes(open.begin(), open.begin() + half), known));
    return offer(o, Changes(open.begin() + half, open.end()), known);
}

// The changes of the library that are not refused, and apart from them the refused ones due to
// be offered again; the refused ones not yet due are kept here.
struct CollectedChanges {
    std::vector<PendingChange> fresh;
    std::vector<PendingChange> due;
    size_t waiting = 0;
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
                ++out.waiting;
                break;
        }
    }
    return out;
}

net::ApiResult<void> offer_in_chunks(Offers& o, std::span<const PendingChange> changes,
                                     Known known) {
    for (size_t start = 0; start < changes.size() && !o.budget.stopped(); start += kPushChunk) {
        Changes chunk;
        for (size_t i = start; i < std::min(start + kPushChunk, changes.size()); ++i)
            chunk.push_back(&changes[i]);
        TRY_VOID(offer(o, chunk, known));
    }
    return {};
}

// The changes not refused, then apart from them the refused ones due again, so that a change
// still refused holds back no other and one whose refusal passed is not held back by it.
net::ApiResult<void> offer_all(Offers& o, std::span<const PendingChange> due) {
    TRY_VOID(offer_in_chunks(o, o.fresh, Known::Fresh));
    return offer_in_chunks(o, due, Known::Refused);
}

void publish_pending(SyncEngine& engine, uint64_t pending) {
    SyncStatus status = engine.status_snapshot();
    status.pending_count = pending;
    engine.publish_status(status);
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
        const size_t pending = changes.fresh.size() + changes.due.size() + changes.waiting;
        publish_pending(engine, changes.fresh.size() + changes.due.size());

        const size_t accepted_before = budget.accepted;
        Offers offers{engine, settings, budget, changes.fresh};
        TRY_VOID(offer_all(offers, changes.due));
        const uint64_t left = pending - (budget.accepted - accepted_before);
        if (budget.refused_whole()) {
            // A server that refuses the pass has refused none of its changes in particular.
            doubt_refusals(engine, budget.refused_untaken);
            publish_pending(engine, left);
            return std::unexpected(*budget.refusal);
        }
        if (!offers.settled_all(changes.fresh) || !offers.settled_all(changes.due)) {
            // Out of pushes that take nothing: the rest waits for the next pass.
            publish_pending(engine, left);
            return std::unexpected(budget.refusal.value_or(net::ApiError::invalid_response(
                "the server took none of the changes it was sent")));
        }
        delete_orphans(engine, settings, offers.orphans);
        if (!offers.conflicted)
            return {};
    }
    return {};
}

}  // namespace kesa::sync
