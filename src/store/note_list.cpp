#include "store/note_list.hpp"

#include <sqlite3.h>

#include <string>

#include "store/json_fields.hpp"
#include "store/note_document.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace kesa::store {

namespace {

constexpr std::string_view kSelect =
    "SELECT n.id,n.title,n.folder_id,n.pinned,n.updated_at,n.deleted_at,n.revision,"
    "COALESCE(t.body,''), t.document_json,"
    "(SELECT COUNT(*) FROM audio_attachments a WHERE a.note_id=n.id AND a.deleted_at IS NULL) ";
constexpr std::string_view kFromPlain = "FROM notes n LEFT JOIN note_text t ON t.note_id=n.id ";
constexpr std::string_view kActiveOrder = "ORDER BY n.pinned DESC, n.updated_at DESC, n.id DESC";
constexpr std::string_view kTrashOrder = "ORDER BY n.deleted_at DESC, n.id DESC";

// How a search finds its notes.
enum class Search {
    None,
    // From each match to its note: the cheaper way while the matches are few.
    ByMatches,
    // Down the view's own index, testing each note against the set of matching rows, until the
    // view's first 300 matches are found: a common word matches a large part of the library,
    // and reaching every match's note only to sort most of them away costs far more.
    ByViewOrder,
};

// A list of at least this many rows gives the connection's cache back afterwards.
constexpr size_t kReleaseCacheRows = 20000;

// At or above this many matching rows a search walks the view's order instead.
constexpr int kWalkFromMatches = 4000;

// A search first picks its (at most 300) notes by their sort keys alone and reads the columns of
// the list only for those.
std::string list_statement(Search search, bool trash, bool by_folder) {
    std::string_view order = trash ? kTrashOrder : kActiveOrder;
    std::string filter = trash ? "n.kind='NOTE' AND n.deleted_at IS NOT NULL "
                               : "n.kind='NOTE' AND n.deleted_at IS NULL ";
    if (by_folder)
        filter += search != Search::None ? "AND n.folder_id=?2 " : "AND n.folder_id=?1 ";
    std::string sql(kSelect);
    if (search == Search::None) {
        sql += kFromPlain;
        sql += "WHERE " + filter;
    } else {
        if (search == Search::ByMatches) {
            sql += "FROM (SELECT n.id AS id FROM notes n JOIN note_search s ON s.note_id=n.id ";
            sql += "WHERE note_search MATCH ?1 AND " + filter;
        } else {
            // A note has at most one search row, so testing membership finds the same notes.
            sql += "FROM (SELECT n.id AS id FROM notes n WHERE " + filter;
            sql +=
                "AND (SELECT c.id FROM note_search_content c WHERE c.c0=n.id) IN "
                "(SELECT rowid FROM note_search WHERE note_search MATCH ?1) ";
        }
        sql += order;
        sql +=
            " LIMIT 300) hit JOIN notes n ON n.id=hit.id LEFT JOIN note_text t ON t.note_id=n.id ";
    }
    sql += order;
    return sql;
}

// Counts the matching rows up to kWalkFromMatches; only the index is read.
DbResult<Search> choose_search(Connection& conn, const std::string& match) {
    auto probe = TRY(conn.prepare(
        "SELECT count(*) FROM (SELECT rowid FROM note_search WHERE note_search MATCH ?1 "
        "LIMIT " +
        std::to_string(kWalkFromMatches) + ")"));
    probe.bind(1, match);
    TRY_VOID(probe.expect_row());
    return probe.int64(0) >= kWalkFromMatches ? Search::ByViewOrder : Search::ByMatches;
}

}  // namespace

Json note_list_item_to_json(const NoteListItem& item) {
    Json j = Json::object();
    j["id"] = json_text(item.id);
    j["title"] = json_text(item.title);
    j["folderId"] = json_opt_text(item.folder_id);
    j["pinned"] = item.pinned;
    j["updatedAt"] = item.updated_at;
    j["deletedAt"] = json_opt_int(item.deleted_at);
    j["preview"] = json_text(item.preview);
    j["revision"] = item.revision;
    j["checklistTotal"] = item.checklist_total;
    j["checklistDone"] = item.checklist_done;
    j["audioCount"] = item.audio_count;
    return j;
}

std::optional<std::string> build_match_expression(std::string_view query) {
    auto tokens = unicode::alphanumeric_runs(query, kMaxSearchTokens);
    if (tokens.empty())
        return std::nullopt;
    std::string expression;
    for (const auto& token : tokens) {
        if (!expression.empty())
            expression += " AND ";
        expression += '"';
        for (char c : token)
            if (c != '"')
                expression += c;
        expression += "\"*";
    }
    return expression;
}

NoteListItem map_note_list_row(const Statement& row) {
    NoteListItem item;
    item.id = row.text(0);
    item.title = row.text(1);
    item.folder_id = row.opt_text(2);
    item.pinned = row.int64(3) != 0;
    item.updated_at = row.int64(4);
    item.deleted_at = row.opt_int64(5);
    item.revision = row.int64(6);
    item.preview = unicode::truncate_scalars(row.text_view(7), kPreviewChars);
    auto counts =
        stored_checklist_counts(row.is_null(8) ? std::nullopt : std::optional(row.text_view(8)));
    item.checklist_total = counts.total;
    item.checklist_done = counts.done;
    item.audio_count = static_cast<int32_t>(row.int64(9));
    return item;
}

namespace {

// Runs the view's statement under the lock and hands every row, in order, to on_row.
template <class OnRow>
DbResult<void> each_list_row(Database& db, const std::optional<std::string>& folder_id,
                             const std::optional<std::string>& query, bool trash, OnRow&& on_row) {
    std::optional<std::string> match;
    if (query)
        match = build_match_expression(*query);
    bool by_folder = !trash && folder_id.has_value();
    auto guard = db.lock();
    Search search = match ? TRY(choose_search(guard.conn(), *match)) : Search::None;
    auto stmt = TRY(guard->prepare(list_statement(search, trash, by_folder)));
    if (match) {
        stmt.bind(1, *match);
        if (by_folder)
            stmt.bind(2, *folder_id);
    } else if (by_folder) {
        stmt.bind(1, *folder_id);
    }
    while (TRY(stmt.step())) on_row(stmt);
    return {};
}

// note_list_item_to_json(map_note_list_row(row)), written without the record or a tree.
void append_note_list_row_json(std::string& out, const Statement& row) {
    out += "{\"id\":";
    append_json_string(out, row.text_view(0));
    out += ",\"title\":";
    append_json_string(out, row.text_view(1));
    out += ",\"folderId\":";
    if (row.is_null(2))
        out += "null";
    else
        append_json_string(out, row.text_view(2));
    out += row.int64(3) != 0 ? ",\"pinned\":true,\"updatedAt\":" : ",\"pinned\":false,\"updatedAt\":";
    append_json_int(out, row.int64(4));
    out += ",\"deletedAt\":";
    if (row.is_null(5))
        out += "null";
    else
        append_json_int(out, row.int64(5));
    out += ",\"preview\":";
    append_json_string(out, unicode::truncate_scalars(row.text_view(7), kPreviewChars));
    out += ",\"revision\":";
    append_json_int(out, row.int64(6));
    auto counts =
        stored_checklist_counts(row.is_null(8) ? std::nullopt : std::optional(row.text_view(8)));
    out += ",\"checklistTotal\":";
    append_json_int(out, counts.total);
    out += ",\"checklistDone\":";
    append_json_int(out, counts.done);
    out += ",\"audioCount\":";
    append_json_int(out, static_cast<int32_t>(row.int64(9)));
    out += '}';
}

}  // namespace

DbResult<std::vector<NoteListItem>> select_note_list(Database& db,
                                                     const std::optional<std::string>& folder_id,
                                                     const std::optional<std::string>& query,
                                                     bool trash) {
    std::vector<NoteListItem> items;
    TRY_VOID(each_list_row(db, folder_id, query, trash,
                           [&](const Statement& row) { items.push_back(map_note_list_row(row)); }));
    return items;
}

// The whole library's list runs to tens of megabytes: written row by row as it is read, it
// never exists a second time as records or as a tree of values.
DbResult<std::string> note_list_json(Database& db, const std::optional<std::string>& folder_id,
                                     const std::optional<std::string>& query, bool trash) {
    std::string out = "[";
    size_t rows = 0;
    TRY_VOID(each_list_row(db, folder_id, query, trash, [&](const Statement& row) {
        if (rows++ > 0)
            out += ',';
        append_note_list_row_json(out, row);
    }));
    out += ']';
    // A list of a large library has read nearly every page of the file into the connection's
    // cache; the pages are dropped again so that the program's memory does not grow with the
    // library (the file cache of the system keeps them at hand).
    if (rows >= kReleaseCacheRows) {
        auto guard = db.lock();
        sqlite3_db_release_memory(guard->raw());
    }
    return out;
}

}  // namespace kesa::store
