#include "store/note_list.hpp"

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

// A search first picks its (at most 300) notes by their sort keys alone and reads the columns of
// the list only for those: a common word can match a large part of the library, and reading
// every match's text just to sort it away would cost most of the time.
std::string list_statement(bool search, bool trash, bool by_folder) {
    std::string_view order = trash ? kTrashOrder : kActiveOrder;
    std::string filter = trash ? "n.kind='NOTE' AND n.deleted_at IS NOT NULL "
                               : "n.kind='NOTE' AND n.deleted_at IS NULL ";
    if (by_folder)
        filter += search ? "AND n.folder_id=?2 " : "AND n.folder_id=?1 ";
    std::string sql(kSelect);
    if (search) {
        sql += "FROM (SELECT n.id AS id FROM notes n JOIN note_search s ON s.note_id=n.id ";
        sql += "WHERE note_search MATCH ?1 AND " + filter;
        sql += order;
        sql +=
            " LIMIT 300) hit JOIN notes n ON n.id=hit.id LEFT JOIN note_text t ON t.note_id=n.id ";
    } else {
        sql += kFromPlain;
        sql += "WHERE " + filter;
    }
    sql += order;
    return sql;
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

DbResult<std::vector<NoteListItem>> select_note_list(Database& db,
                                                     const std::optional<std::string>& folder_id,
                                                     const std::optional<std::string>& query,
                                                     bool trash) {
    std::optional<std::string> match;
    if (query)
        match = build_match_expression(*query);
    bool by_folder = !trash && folder_id.has_value();
    auto guard = db.lock();
    auto stmt = TRY(guard->prepare(list_statement(match.has_value(), trash, by_folder)));
    if (match) {
        stmt.bind(1, *match);
        if (by_folder)
            stmt.bind(2, *folder_id);
    } else if (by_folder) {
        stmt.bind(1, *folder_id);
    }
    std::vector<NoteListItem> items;
    while (TRY(stmt.step())) items.push_back(map_note_list_row(stmt));
    return items;
}

}  // namespace kesa::store
