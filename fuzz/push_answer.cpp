// The answer to a push: its accepted entries recorded against the pending changes of a scratch
// library (sync_state rows and the cursor), and its conflicts' server items.
//
// Input: the stored cursor as text, a newline, then the body of the push answer.

#include <algorithm>
#include <limits>
#include <map>

#include "fuzz_support.hpp"
#include "net/json_request.hpp"
#include "scratch_library.hpp"
#include "sync/push_cycles.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_status.hpp"

using namespace kesa;
namespace {

// Splits the input at its first newline into a cursor and an answer, records the accepted entries
// against four fixed pending changes, then works out the expected cursor, sync states and orphans
// on its own and compares them with the database. Input with no newline, an unparsable body or no
// accepted entries returns before the database is touched. The pending changes and the inserted
// rows share ids and blob hashes, so they have to be changed together.
const std::string kUsedBlob(64, 'a');
const std::string kOrphanBlob(64, 'b');

// The payload hash is made from the id, so "n1" gets "h-n1", which the last comparison expects in
// sync_state. The item has a deletedAt member either way: 5 when deleted, null when not.
sync::PendingChange pending(std::string type, std::string id, int64_t local_revision,
                            bool deleted, std::optional<std::string> blob) {
    sync::PendingChange c;
    c.entity_type = std::move(type);
    c.entity_id = std::move(id);
    c.payload_hash = "h-" + c.entity_id;
    c.blob_sha256 = std::move(blob);
    c.local_revision = local_revision;
    c.item = Json::object();
    c.item["deletedAt"] = deleted ? Json(5) : Json(nullptr);
    return c;
}

// Gives the first column of the first row. No row and NULL both come back as empty text, so a
// missing cursor row can never match an expected number.
std::string text_of(store::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    fuzz::require(stmt.has_value(), "the check reads");
    auto row = stmt->step();
    fuzz::require(row.has_value(), "the check steps");
    return *row ? stmt->opt_text(0).value_or("") : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos)
        return 0;
    const std::string stored_cursor(input.substr(0, newline));
    auto answer = net::parse_answer_json(input.substr(newline + 1));
    if (!answer)
        return 0;
    const sync::PushAnswer read = sync::read_push_answer(*answer);
    if (!answer->is_object())
        fuzz::require(!read.accepted && !read.conflicted && read.server_items.empty(),
                      "an answer that is no object says nothing");
    fuzz::require(read.conflicted || read.server_items.empty(),
                  "server items come from conflicts");
    if (!read.accepted)
        return 0;

    // Built once and never changed, so the pointers that lookup takes to its elements stay valid.
    static const std::vector<sync::PendingChange> changes = {
        pending("folder", "f1", 2, false, std::nullopt),
        pending("note", "n1", 3, false, std::nullopt),
        pending("attachment", "a2", 1, true, kOrphanBlob),
        pending("attachment", "a3", 1, true, kUsedBlob),
    };
    sync::PendingByKey lookup;
    for (const auto& c : changes) lookup[{c.entity_type, c.entity_id}] = &c;

    store::Database& db = fuzz::scratch_library();
    {
        auto guard = db.lock();
        auto& conn = guard.conn();
        // Attachments are cleared before the notes they refer to.
        for (const char* table : {"sync_state", "sync_meta", "audio_attachments", "notes"})
            fuzz::exec_or_abort(conn, std::string("DELETE FROM ") + table);
        // a1 is live and shares its blob with the deleted a3, so accepting a3 must not orphan that
        // blob. The deleted a2 is the only holder of the other one.
        fuzz::exec_or_abort(
            conn, "INSERT INTO notes(id,title,updated_at) VALUES('n1','t',1);"
                  "INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,deleted_at,"
                  "audio_sha256) VALUES('a1','n1','audio/a1.wav',1,NULL,'" + kUsedBlob + "'),"
                  "('a2','n1','audio/a2.wav',1,5,'" + kOrphanBlob + "'),"
                  "('a3','n1','audio/a3.wav',1,5,'" + kUsedBlob + "')");
        auto put = conn.run("INSERT INTO sync_meta(key,value) VALUES(?1,?2)", sync::kMetaCursor,
                            stored_cursor);
        fuzz::require(put.has_value(), "the cursor is stored");
    }

    std::vector<std::string> orphans;
    auto recorded = sync::record_accepted(db, *read.accepted, lookup, 7, orphans);
    fuzz::require(recorded.has_value(), "accepted entries are recorded");

    // What the cursor becomes: moved over each seq that directly follows it. A stored cursor
    // below 0 is no feed position and reads as 0.
    int64_t cursor = std::max<int64_t>(0, sync::parse_i64_text(stored_cursor).value_or(0));
    // Keyed by type and id: a change accepted twice keeps its last revision and counts as one
    // sync_state row.
    std::map<std::pair<std::string, std::string>, int64_t> revisions;
    for (const auto& a : *read.accepted) {
        if (lookup.contains({a.entity_type, a.entity_id}))
            revisions[{a.entity_type, a.entity_id}] = a.revision;
        // Entries count in the answer's order, including those that match no pending change. From
        // cursor 4, the seqs 5, 7, 6 end at 6: 7 came too early and is not looked at again. The
        // limit is tested first because cursor + 1 would overflow at the largest value.
        if (cursor < std::numeric_limits<int64_t>::max() && a.seq == cursor + 1)
            cursor = a.seq;
    }
    auto guard = db.lock();
    auto& conn = guard.conn();
    // Compared as text, so a stored cursor that is no number must have been replaced by digits
    // even when no seq moved it.
    fuzz::require(text_of(conn, "SELECT value FROM sync_meta WHERE key='cursor'") ==
                      std::to_string(cursor),
                  "the cursor moves over the seqs that follow it");
    fuzz::require(text_of(conn, "SELECT count(*) FROM sync_state") ==
                      std::to_string(revisions.size()),
                  "only pending changes get a sync state");
    for (const auto& [key, revision] : revisions) {
        const auto& c = *lookup.at(key);
        // Each key passed the lookup test above, so it is one of the fixed ids and has no quote
        // that could end the SQL literal.
        fuzz::require(text_of(conn, "SELECT server_revision||'|'||synced_local_revision||'|'||"
                                    "synced_payload_hash FROM sync_state WHERE entity_type='" +
                                        key.first + "' AND entity_id='" + key.second + "'") ==
                          std::to_string(revision) + "|" + std::to_string(c.local_revision) +
                              "|" + c.payload_hash,
                      "an accepted change records the server's revision");
    }
    for (const auto& sha : orphans)
        fuzz::require(sha == kOrphanBlob, "only a blob no live attachment uses is an orphan");
    // Accepting only a3 must leave the list empty; accepting a2 must fill it.
    fuzz::require(orphans.empty() == !revisions.contains({"attachment", "a2"}),
                  "the deleted attachment's blob is an orphan once accepted");
    return 0;
}
