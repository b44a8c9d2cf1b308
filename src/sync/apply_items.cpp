/*
 * Takes a pulled batch into the local database in one transaction, running the items through
 * per-type steps in an order that stores folders before notes and events, and notes before
 * attachments. A savepoint around an item lets a bad one be undone alone while the rest goes on.
 * Steps share a rule that weighs an item against the sync state and the local row, and leave
 * records in sync_meta for what has to wait. Waiting records are then retried and trimmed,
 * preferences are applied and the cursor is written, and the caller's outputs change only after
 * the commit.
 */
#include "sync/apply_items.hpp"

#include <sqlite3.h>

#include "sync/agreed_notes.hpp"
#include "sync/apply_steps.hpp"
#include "sync/change_items.hpp"
#include "sync/payloads.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace kesa::sync {

namespace {

// The trailing ':' matters: keep_newest swaps the last character to find the end of the key range.
// read_parked spells this prefix out again in its SQL, so the two must change together.
constexpr std::string_view kParkedPrefix = "parked:";
constexpr std::string_view kSetAsidePrefix = "set_aside:";

// The type must hold no ':', because read_parked splits the key at the first one after the prefix.
// The id may hold one.
std::string meta_key(std::string_view prefix, std::string_view entity_type,
                     std::string_view entity_id) {
    std::string key(prefix);
    key.append(entity_type);
    key.push_back(':');
    key.append(entity_id);
    return key;
}

// Replaced rather than updated, so that a rewritten record gets a new rowid: the rowid order is
// the age order by which records past their bound are dropped.
store::DbResult<void> put_meta(store::Connection& conn, const std::string& key, const Json& value) {
    return conn.run("INSERT OR REPLACE INTO sync_meta(key,value) VALUES(?1,?2)", key,
                    canonical_json(value));
}

// Drops all but the newest `bound` records whose keys start with the prefix.
store::DbResult<void> keep_newest(store::Connection& conn, std::string_view prefix, size_t bound) {
    // Keys from the prefix up to, not including, the prefix with its last ':' raised to ';'.
    std::string low(prefix);
    std::string high(prefix);
    high.back() = ';';
    // With a bound of 2, rowids 5, 8 and 9 keep 9 and 8 and lose 5. The range is repeated in the
    // subquery so that other sync_meta rows, such as the cursor, don't use up the bound.
    return conn.run(
        "DELETE FROM sync_meta WHERE key >= ?1 AND key < ?2 AND rowid NOT IN (SELECT rowid FROM "
        "sync_meta WHERE key >= ?1 AND key < ?2 ORDER BY rowid DESC LIMIT ?3)",
        low, high, static_cast<int64_t>(bound));
}

// Failures that come from the item's own values, not from the database or the disk.
bool is_item_fault(const store::DbError& error) {
    // Any other code, such as SQLITE_FULL or SQLITE_BUSY, makes apply_one hand the error up, which
    // ends the batch before its commit.
    return error.code == SQLITE_CONSTRAINT || error.code == SQLITE_MISMATCH ||
           error.code == SQLITE_TOOBIG;
}

using Step = store::DbResult<void> (*)(ApplyContext&, const Json&, ApplyReport&);

// One item inside a savepoint: applied whole, set aside whole, or the batch fails.
store::DbResult<void> apply_one(ApplyContext& ctx, std::string_view entity_type, Step step,
                                const Json& item, ApplyReport& report) {
    TRY_VOID(ctx.conn.exec("SAVEPOINT pulled_item"));
    // The step reports into its own object, so changes it noted before failing never reach the
    // batch's report.
    ApplyReport own;
    auto applied = step(ctx, item, own);
    const std::string id = pulled_text(item, "entityId").value_or("");
    const std::string set_aside_key = meta_key(kSetAsidePrefix, entity_type, id);
    if (applied) {
        // A later version that applies replaces one set aside before.
        TRY_VOID(ctx.conn.run("DELETE FROM sync_meta WHERE key=?1", set_aside_key));
        TRY_VOID(ctx.conn.exec("RELEASE pulled_item"));
        report.merge(own);
        return {};
    }
    // The savepoint is left open here: the error ends the whole batch, and the outer transaction
    // goes with it.
    if (!is_item_fault(applied.error()))
        return applied;
    // ROLLBACK TO undoes the step's writes but keeps the savepoint on the stack, so the RELEASE
    // has to follow. Both come before put_meta, or the set-aside record would be undone with the
    // item.
    TRY_VOID(ctx.conn.exec("ROLLBACK TO pulled_item"));
    TRY_VOID(ctx.conn.exec("RELEASE pulled_item"));
    Json record = Json::object();
    record["error"] = applied.error().text;
    record["item"] = item;
    return put_meta(ctx.conn, set_aside_key, record);
}

// The value has one of two shapes: a whole waiting item under "item", written by park_item, or a
// "revision" with an optional "payloadHash", written by park_folder_link. Both carry "parentId".
struct ParkedEntry {
    std::string entity_type;
    std::string entity_id;
    Json value;
};

store::DbResult<std::vector<ParkedEntry>> read_parked(store::Connection& conn) {
    // Keys from "parked:" up to, not including, "parked;" (the next character after ':').
    auto stmt = TRY(conn.prepare(
        "SELECT key,value FROM sync_meta WHERE key >= 'parked:' AND key < 'parked;' ORDER BY key"));
    // The records are collected first and resolved later, so no rows are deleted from sync_meta
    // while this query is still stepping through it.
    std::vector<ParkedEntry> out;
    while (TRY(stmt.step())) {
        // "parked:a:b:c" becomes "a:b:c" here and splits into type "a" and id "b:c".
        std::string key = stmt.text(0).substr(kParkedPrefix.size());
        const size_t colon = key.find(':');
        auto value = parse_json(stmt.text_view(1));
        // A record that can't be read is passed over, not deleted; it stays until keep_newest
        // drops it by age.
        if (colon == std::string::npos || !value || !value->is_object())
            continue;
        out.push_back({key.substr(0, colon), key.substr(colon + 1), std::move(*value)});
    }
    return out;
}

// A note or event stored without its folder gets it, unless it changed since.
store::DbResult<void> link_to_folder(ApplyContext& ctx, const ParkedEntry& entry,
                                     ApplyReport& report) {
    const auto folder = pulled_text(entry.value, "parentId");
    const auto revision = pulled_int(entry.value, "revision");
    // Without both values the link can never be made, so the record is removed instead of being
    // retried in later batches.
    if (!folder || !revision)
        return unpark(ctx, entry.entity_type, entry.entity_id);
    // The record stays parked and is tried again when a later batch brings folders or notes.
    if (!row_exists(ctx.conn, kFolderExistsSql, *folder))
        return {};
    TRY_VOID(unpark(ctx, entry.entity_type, entry.entity_id));
    const bool note = entry.entity_type == kEntityNote;
    // A record parked at revision 7 does nothing if a local edit has since raised the row to 8, or
    // if the row already has a folder. The revision is not raised, so the link itself does not
    // count as a local change.
    TRY_VOID(ctx.conn.run(note ? "UPDATE notes SET folder_id=?1 WHERE id=?2 AND revision=?3 AND "
                                 "folder_id IS NULL"
                               : "UPDATE events SET folder_id=?1 WHERE id=?2 AND revision=?3 AND "
                                 "folder_id IS NULL",
                          *folder, entry.entity_id, *revision));
    // changes() speaks of the latest statement, so it must be read before anything else is
    // written.
    if (ctx.conn.changes() == 0)
        return {};
    // The agreed version was recorded without the folder as well; it has to follow, or a later
    // merge would compare against a version that lacks it.
    if (note)
        TRY_VOID(link_agreed_folder(ctx.conn, entry.entity_id, *folder));
    // While its folder was missing, a replaced note had a hash of its folderless form in
    // sync_state. Now that the row matches the server's version, the server's hash goes back in. A
    // merged note parks no hash and skips this.
    if (auto hash = pulled_text(entry.value, "payloadHash")) {
        TRY_VOID(ctx.conn.run(
            "UPDATE sync_state SET synced_payload_hash=?1 WHERE entity_type=?2 AND entity_id=?3 "
            "AND synced_local_revision=?4",
            *hash, entry.entity_type, entry.entity_id, *revision));
    }
    if (note)
        report.changed_notes.insert(entry.entity_id);
    else
        report.events_changed = true;
    return {};
}

store::DbResult<void> resolve_parked_entry(ApplyContext& ctx, const ParkedEntry& entry,
                                           ApplyReport& report) {
    // An attachment waits as a whole item and goes through its full step now, while notes and
    // events are already stored and only need their folder.
    if (entry.entity_type == kEntityAttachment) {
        const auto note = pulled_text(entry.value, "parentId");
        const Json* item = entry.value.contains("item") ? &entry.value["item"] : nullptr;
        if (!note || item == nullptr)
            return unpark(ctx, entry.entity_type, entry.entity_id);
        if (!row_exists(ctx.conn, kNoteExistsSql, *note))
            return {};
        // Removed before the step runs: were it deleted afterwards, a record parked again under
        // the same key would be lost. It also lies outside the savepoint, so an item that ends up
        // set aside does not stay parked too.
        TRY_VOID(unpark(ctx, entry.entity_type, entry.entity_id));
        return apply_one(ctx, kEntityAttachment, apply_attachment_item, *item, report);
    }
    if (entry.entity_type == kEntityNote || entry.entity_type == kEntityEvent)
        return link_to_folder(ctx, entry, report);
    return unpark(ctx, entry.entity_type, entry.entity_id);
}

}  // namespace

void ApplyReport::merge(const ApplyReport& other) {
    changed_notes.insert(other.changed_notes.begin(), other.changed_notes.end());
    events_changed = events_changed || other.events_changed;
    if (other.settings)
        settings = other.settings;
}

// Keeps the local revision from going down: local 9 and item 7 give 9, local 4 and item 7 give 7.
int64_t RuleResult::revision_to_write(const PulledItem& item) const {
    return local ? std::max(local->revision, item.revision) : item.revision;
}

// local_sql must take the id as ?1 and select revision and updated_at, in that order, followed by
// the audio path for attachments.
store::DbResult<RuleResult> pulled_row_rule(ApplyContext& ctx, std::string_view entity_type,
                                            std::string_view local_sql, const PulledItem& item,
                                            bool server_always_wins) {
    RuleResult rule;
    rule.state = find_sync_state(ctx.state, entity_type, item.entity_id);
    // With server revision 5 on record, items at 5 or below stop here, before the local row is
    // read, so rule.local is empty for them.
    if (rule.state && rule.state->server_revision >= item.revision)
        return rule;
    {
        auto stmt = TRY(ctx.conn.prepare(local_sql));
        stmt.bind(1, item.entity_id);
        if (TRY(stmt.step())) {
            LocalRow row;
            row.revision = stmt.int64(0);
            row.updated_at = stmt.int64(1);
            if (entity_type == kEntityAttachment)
                row.audio_path = stmt.text(2);
            rule.local = std::move(row);
        }
    }
    // A local row that was never synced counts as changed. Otherwise the revisions decide: synced
    // at 4 and now at 5 is changed, still at 4 is not.
    const bool locally_changed =
        rule.local && (!rule.state || rule.local->revision != rule.state->synced_local_revision);
    // This also covers an item with no local row, which is simply new here.
    if (!locally_changed) {
        rule.verdict = Verdict::ServerWins;
        return rule;
    }
    // This device's own earlier push has come back while newer edits wait. The check stands before
    // server_always_wins, so it holds for those items too.
    if (item.origin_device_id == ctx.own_device_id) {
        rule.verdict = Verdict::LocalWins;
        return rule;
    }
    // The later time wins: local 100 against item 101 goes to the server, 101 against 100 stays
    // local. Equal times are settled by the device ids.
    const bool item_wins = server_always_wins || rule.local->updated_at < item.updated_at ||
                           (rule.local->updated_at == item.updated_at &&
                            device_id_wins(item.origin_device_id, ctx.own_device_id));
    rule.verdict = item_wins ? Verdict::ServerWins : Verdict::LocalWins;
    return rule;
}

store::DbResult<void> record_local_win(ApplyContext& ctx, std::string_view entity_type,
                                       const PulledItem& item, const RuleResult& rule,
                                       const std::optional<std::string>& blob_sha256) {
    // The server revision moves on, so the same item is skipped next time, but the synced local
    // revision stays. With local 8, synced 6 and item 7 the row becomes server 7, local 6, and 8
    // still counts as an unsent change.
    return write_sync_state(ctx.conn, entity_type, item.entity_id, item.revision,
                            rule.state ? rule.state->synced_local_revision : 0, item.payload_hash,
                            ctx.now, blob_sha256);
}

store::DbResult<void> unpark(ApplyContext& ctx, std::string_view entity_type,
                             std::string_view entity_id) {
    // Deleting a key that isn't there is no error, so steps can call this without checking whether
    // anything was parked.
    return ctx.conn.run("DELETE FROM sync_meta WHERE key=?1",
                        meta_key(kParkedPrefix, entity_type, entity_id));
}

store::DbResult<void> park_item(ApplyContext& ctx, std::string_view entity_type,
                                std::string_view entity_id, std::string_view parent_id,
                                const Json& item) {
    Json value = Json::object();
    value["item"] = item;
    value["parentId"] = std::string(parent_id);
    return put_meta(ctx.conn, meta_key(kParkedPrefix, entity_type, entity_id), value);
}

store::DbResult<void> park_folder_link(ApplyContext& ctx, std::string_view entity_type,
                                       std::string_view entity_id, std::string_view folder_id,
                                       int64_t revision,
                                       const std::optional<std::string>& payload_hash) {
    // The revision is the one the row was stored with here, which link_to_folder compares later.
    // The hash is given only when sync_state must change once the link is made.
    Json value = Json::object();
    value["parentId"] = std::string(folder_id);
    if (payload_hash)
        value["payloadHash"] = *payload_hash;
    value["revision"] = revision;
    return put_meta(ctx.conn, meta_key(kParkedPrefix, entity_type, entity_id), value);
}

store::DbResult<void> apply_folder_item(ApplyContext& ctx, const Json& raw, ApplyReport&) {
    const PulledItem item = read_pulled_item(raw, ctx.now);
    if (item.payload == nullptr)
        return {};
    const auto system_kind = pulled_text(*item.payload, "systemKind");
    // For this folder the server's version wins even over a later local edit.
    const bool birthdays = system_kind == "BIRTHDAYS";
    auto rule = TRY(pulled_row_rule(ctx, kEntityFolder,
                                    "SELECT revision, updated_at FROM folders WHERE id=?1", item,
                                    birthdays));
    if (rule.verdict == Verdict::Skip)
        return {};
    if (rule.verdict == Verdict::LocalWins)
        return record_local_win(ctx, kEntityFolder, item, rule, std::nullopt);

    const std::string name = pulled_text(*item.payload, "name").value_or("");
    // The birthdays folder is never deleted by a pull.
    const std::optional<int64_t> deleted_at =
        birthdays || item.entity_id == birthdays_folder_id() ? std::nullopt : item.deleted_at;
    const int64_t revision = rule.revision_to_write(item);
    TRY_VOID(ctx.conn.run(
        "INSERT INTO folders(id,name,system_kind,revision,updated_at,deleted_at) "
        "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
        "system_kind=excluded.system_kind, revision=excluded.revision, "
        "updated_at=excluded.updated_at, deleted_at=excluded.deleted_at",
        item.entity_id, name, system_kind, revision, item.updated_at, deleted_at));
    std::string hash = item.payload_hash;
    // When a deletion was ignored, the stored row differs from what the server sent, so the item's
    // hash would not describe it. The hash is then computed from the row as stored.
    if (deleted_at != item.deleted_at) {
        store::Folder stored{item.entity_id, name, system_kind, revision, item.updated_at,
                             deleted_at};
        hash = payload_hash(folder_payload(stored), deleted_at);
    }
    // Item revision 7 over local 9 records server 7 and local 9, so the folder is not taken for
    // locally changed.
    return write_sync_state(ctx.conn, kEntityFolder, item.entity_id, item.revision, revision, hash,
                            ctx.now, std::nullopt);
}

store::DbResult<void> apply_pulled_items(store::Connection& conn, const PulledGroups& groups,
                                         const SyncStateMap& state, std::string_view own_device_id,
                                         int64_t now, std::string_view conflict_suffix,
                                         int64_t cursor,
                                         std::unordered_set<std::string>& changed_notes,
                                         bool& events_changed,
                                         std::optional<store::LocalSettings>& applied_settings) {
    auto tx = TRY(store::Transaction::begin(conn));
    ApplyContext ctx{conn, state, own_device_id, now, conflict_suffix};
    ApplyReport report;
    const std::pair<std::string_view, Step> steps[] = {
        {kEntityFolder, apply_folder_item},
        {kEntityNote, apply_note_item},
        {kEntityEvent, apply_event_item},
        {kEntityAttachment, apply_attachment_item},
    };
    // Matched to steps by index, so both arrays must keep the same order.
    const std::vector<const Json*>* lists[] = {&groups.folders, &groups.notes, &groups.events,
                                               &groups.attachments};
    for (size_t i = 0; i < std::size(steps); ++i) {
        for (const Json* item : *lists[i])
            TRY_VOID(apply_one(ctx, steps[i].first, steps[i].second, *item, report));
    }
    // Only a folder or a note that arrives can be the parent a parked record waits for.
    if (!groups.folders.empty() || !groups.notes.empty()) {
        for (const auto& entry : TRY(read_parked(conn)))
            TRY_VOID(resolve_parked_entry(ctx, entry, report));
    }
    // Trimmed after the retries, so records just resolved don't take up room in the bound.
    TRY_VOID(keep_newest(conn, kParkedPrefix, kMaxParkedRecords));
    TRY_VOID(keep_newest(conn, kSetAsidePrefix, kMaxSetAsideRecords));
    // Runs without a savepoint, so a failure of any kind here fails the batch.
    if (groups.preferences != nullptr)
        TRY_VOID(apply_preferences_item(ctx, *groups.preferences, report));
    // Written in the same transaction as the items, so the stored cursor can't get ahead of what
    // was applied.
    TRY_VOID(conn.run(
        "INSERT INTO sync_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        "cursor", std::to_string(cursor)));
    TRY_VOID(tx.commit());
    // Copied out only after the commit, so a failed batch leaves the caller's values as they were.
    // Notes are added to the set, not put in place of what it held.
    changed_notes.insert(report.changed_notes.begin(), report.changed_notes.end());
    events_changed = events_changed || report.events_changed;
    if (report.settings)
        applied_settings = std::move(report.settings);
    return {};
}

}  // namespace kesa::sync
