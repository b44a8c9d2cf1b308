// The note list of the notes screen: all active notes, one folder's active notes or the trash,
// each optionally narrowed by a full-text search, as NoteListItem rows.
//
// select_note_list takes the Database lock itself and holds it until every row is mapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::store {

inline constexpr size_t kMaxSearchTokens = 12;
inline constexpr int kMaxSearchResults = 300;
inline constexpr size_t kPreviewChars = 180;

struct NoteListItem {
    std::string id;
    std::string title;
    std::optional<std::string> folder_id;
    bool pinned = false;
    int64_t updated_at = 0;
    std::optional<int64_t> deleted_at;
    std::string preview;  // first 180 characters of the body
    int64_t revision = 1;
    int32_t checklist_total = 0;
    int32_t checklist_done = 0;
    int32_t audio_count = 0;

    bool operator==(const NoteListItem&) const = default;
};

Json note_list_item_to_json(const NoteListItem& item);

// The FTS5 match expression of a search text: its first 12 alphanumeric runs, each quoted as a
// prefix phrase, joined with " AND ". nullopt when the text holds no token.
std::optional<std::string> build_match_expression(std::string_view query);

// Row of: id, title, folder_id, pinned, updated_at, deleted_at, revision, body, document_json,
// live attachment count.
NoteListItem map_note_list_row(const Statement& row);

// list_notes. In the trash folder_id is ignored. A search is capped at 300 rows; every view is
// ordered pinned first (active) or by trashing time (trash), then newest, then greater id. With a
// limit only the first that many rows of the view are read (a search keeps its own cap when that
// is lower): the start page's few pinned notes are the first rows of the active view. An offset
// skips that many rows of the view first.
DbResult<std::vector<NoteListItem>> select_note_list(Database& db,
                                                     const std::optional<std::string>& folder_id,
                                                     const std::optional<std::string>& query,
                                                     bool trash,
                                                     std::optional<uint32_t> limit = std::nullopt,
                                                     uint32_t offset = 0);

// list_notes' answer: select_note_list's rows as the compact JSON array of NoteListItem.
DbResult<std::string> note_list_json(Database& db, const std::optional<std::string>& folder_id,
                                     const std::optional<std::string>& query, bool trash,
                                     std::optional<uint32_t> limit = std::nullopt,
                                     uint32_t offset = 0);

// A window of a view for a list that draws only the rows on show: the view's rows from
// `offset`, at most `limit` of them, with the number of rows of the whole view and, for `holds`,
// whether that note is one of them; all read under one hold of the lock, so they agree. Written
// as {"count":N,"items":[NoteListItem…],"holds":true|false|null} (null without `holds`). The
// rows skipped are found on the view's index alone, so a window deep in a large library costs
// about what its first rows do.
DbResult<std::string> note_list_window_json(Database& db,
                                            const std::optional<std::string>& folder_id,
                                            const std::optional<std::string>& query, bool trash,
                                            uint32_t offset, std::optional<uint32_t> limit,
                                            const std::optional<std::string>& holds);

}  // namespace kesa::store
