#include "store/note_list.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store/json_fields.hpp"
#include "store/note_counts.hpp"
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

// A list of at least this many rows gives the connection's cache back afterwards.
constexpr size_t kReleaseCacheRows = 20000;

// At or above this many matching rows a search walks the view's order instead of reaching every
// match's note: reaching one and sorting it in costs about as much as walking fifteen entries of
// the view's index, and the walk passes about 100 × (notes ÷ matches) entries before it has the
// first window's rows, so from about a thousand matches in 100,000 notes the walk is the cheaper,
// and far cheaper for a word in most notes.
constexpr size_t kWalkFromMatches = 1000;

// A folder's view keeps its kind off the indexes that begin with it, which would have SQLite
// read every note of the library to find the folder's; the folder's own index serves it.
std::string view_filter(bool trash, bool by_folder = false) {
    if (trash)
        return "n.kind='NOTE' AND n.deleted_at IS NOT NULL ";
    return by_folder ? "+n.kind='NOTE' AND n.deleted_at IS NULL "
                     : "n.kind='NOTE' AND n.deleted_at IS NULL ";
}

// A search's matches reach their notes by the search row each note names, on the index of
// search rows, whatever the planner would guess: without statistics it takes an index on the
// view's columns for the note of every match, which reads the whole view once per match. The
// search index comes first (CROSS JOIN keeps the order) and the unary plus keeps the view's
// columns off every index. Only the search row a note names is its own (a row a fault left behind
// finds nothing), so a note is found once, as the walk down the view finds it; and the match's
// own columns are never read, which would read the note's whole text.
constexpr std::string_view kFromMatches =
    "FROM note_search s CROSS JOIN notes n ON n.search_row=s.rowid WHERE note_search MATCH ?1 AND ";

std::string search_filter(bool trash, bool by_folder) {
    std::string filter = trash ? "+n.kind='NOTE' AND +n.deleted_at IS NOT NULL "
                               : "+n.kind='NOTE' AND +n.deleted_at IS NULL ";
    if (by_folder)
        filter += "AND +n.folder_id=?2 ";
    return filter;
}

// The plain view, or a search that first picks its (at most 300) notes by their sort keys alone
// and reads the columns of the list only for those.
std::string list_statement(bool search, bool trash, bool by_folder) {
    std::string_view order = trash ? kTrashOrder : kActiveOrder;
    std::string sql(kSelect);
    if (!search) {
        sql += kFromPlain;
        sql += "WHERE " + view_filter(trash, by_folder);
        if (by_folder)
            sql += "AND n.folder_id=?1 ";
    } else {
        sql += "FROM (SELECT n.id AS id ";
        sql += kFromMatches;
        sql += search_filter(trash, by_folder);
        sql += order;
        sql +=
            " LIMIT 300) hit CROSS JOIN notes n ON n.id=hit.id "
            "LEFT JOIN note_text t ON t.note_id=n.id ";
    }
    sql += order;
    return sql;
}

// The search rows that match, read from the greatest down only as far as they are asked about.
// A note's search row is written anew at every change of the note, so the rows of the notes at
// the head of the view, the ones a walk down the view asks about, are mostly among the greatest:
// a common word's first rows then read a small part of its matches instead of all of them.
class Matches {
  public:
    static DbResult<Matches> open(Connection& conn, const std::string& match) {
        auto stmt = TRY(conn.prepare(
            "SELECT rowid FROM note_search WHERE note_search MATCH ?1 ORDER BY rowid DESC"));
        stmt.bind(1, match);
        return Matches(std::move(stmt));
    }

    // Reads until at least `n` matches are known or none are left; whether that many are.
    DbResult<bool> read_at_least(size_t n) {
        while (!done_ && read_.size() < n) TRY_VOID(read_one());
        return read_.size() >= n;
    }

    DbResult<bool> contains(int64_t row) {
        while (!done_ && (read_.empty() || read_.back() > row)) TRY_VOID(read_one());
        return std::binary_search(read_.begin(), read_.end(), row, std::greater<>());
    }

  private:
    explicit Matches(Statement stmt) : stmt_(std::move(stmt)) {}

    DbResult<void> read_one() {
        if (TRY(stmt_.step()))
            read_.push_back(stmt_.int64(0));
        else
            done_ = true;
        return {};
    }

    Statement stmt_;
    std::vector<int64_t> read_;  // descending: every match from the greatest to the last read
    bool done_ = false;
};

// The matches of a search when there are at least so many that a walk down the view's order
// finds its first rows sooner than reaching the note of every match (nullopt otherwise).
DbResult<std::optional<Matches>> common_matches(Connection& conn, const std::string& match) {
    auto matches = TRY(Matches::open(conn, match));
    if (!TRY(matches.read_at_least(kWalkFromMatches)))
        return std::nullopt;
    return std::optional<Matches>(std::move(matches));
}

// A note found by walk_view_order: its row and its id.
struct Hit {
    int64_t rowid;
    std::string id;
};

// The view's notes in its order with their search rows, until `limit` (at most 300) matching
// notes are found.
// The whole library's view and the trash have their whole order on an index, which names each
// note's search row too: SQLite walks it as it stands (sorted_by_sqlite). A folder's index gives
// the order but for the final id: notes that tie on its keys are only put in order here to cut at
// the right note (list_hits reads the found notes in the statement's own order), which costs far
// less than SQLite's sorter over every note walked. Keys this cannot compare exactly (a real or a
// text where an integer belongs, an id that is not a text) leave the order to SQLite: nullopt,
// and the caller walks again with sorted_by_sqlite.
DbResult<std::optional<std::vector<Hit>>> walk_view_order(
    Connection& conn, Matches& matches, bool trash, const std::optional<std::string>& folder_id,
    bool sorted_by_sqlite, size_t limit) {
    std::string sql = "SELECT n.rowid, n.search_row";
    if (!sorted_by_sqlite)
        sql += trash ? ", n.id, n.deleted_at, NULL" : ", n.id, n.pinned, n.updated_at";
    sql += " FROM notes n WHERE ";
    sql += view_filter(trash, folder_id.has_value());
    if (folder_id)
        sql += "AND n.folder_id=?1 ";
    if (sorted_by_sqlite)
        sql += trash ? kTrashOrder : kActiveOrder;
    else
        sql += trash ? "ORDER BY n.deleted_at DESC" : "ORDER BY n.pinned DESC, n.updated_at DESC";
    auto walk = TRY(conn.prepare(sql));
    if (folder_id)
        walk.bind(1, *folder_id);

    limit = std::min(limit, static_cast<size_t>(kMaxSearchResults));
    std::vector<Hit> hits;
    size_t group_start = 0;  // the first hit that shares the current keys
    std::optional<std::optional<int64_t>> key1, key2;
    auto close_group = [&] {
        std::sort(hits.begin() + static_cast<ptrdiff_t>(group_start), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.id > b.id; });
        group_start = hits.size();
    };
    while (TRY(walk.step())) {
        bool hit = !walk.is_null(1) && TRY(matches.contains(walk.int64(1)));
        // Between two hits every note has their keys, so the keys are read only at hits and,
        // once the limit is reached, until the last hit's group ends.
        if (!hit && hits.size() < limit)
            continue;
        if (sorted_by_sqlite) {
            if (hits.size() >= limit)
                break;
            hits.push_back({walk.int64(0), {}});
            continue;
        }
        for (int col : {3, 4})
            if (!walk.is_null(col) && !walk.is_integer(col))
                return std::nullopt;
        std::optional<int64_t> k1 = walk.opt_int64(3), k2 = walk.opt_int64(4);
        if (!key1 || *key1 != k1 || *key2 != k2) {
            close_group();
            if (hits.size() >= limit)
                break;
            key1 = k1;
            key2 = k2;
        }
        if (!hit)
            continue;
        if (walk.is_null(2) || walk.is_blob(2))
            return std::nullopt;
        hits.push_back({walk.int64(0), walk.text(2)});
    }
    if (!sorted_by_sqlite)
        close_group();
    if (hits.size() > limit)
        hits.resize(limit);
    return hits;
}

// The list's columns of the notes walk_view_order found, in the view's order.
template <class OnRow>
DbResult<void> list_hits(Connection& conn, const std::vector<Hit>& hits, bool trash, size_t cap,
                         OnRow& on_row) {
    std::vector<int64_t> rows;
    rows.reserve(hits.size());
    for (const Hit& hit : hits) rows.push_back(hit.rowid);
    std::sort(rows.begin(), rows.end());
    std::string sql(kSelect);
    sql += ",n.rowid ";
    sql += kFromPlain;
    sql += "WHERE n.rowid IN (";
    for (int i = 1; i <= kMaxSearchResults; ++i) {
        if (i > 1)
            sql += ',';
        sql += '?' + std::to_string(i);
    }
    sql += ") ";
    sql += trash ? kTrashOrder : kActiveOrder;
    auto stmt = TRY(conn.prepare(sql));
    int param = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i == 0 || rows[i] != rows[i - 1])
            stmt.bind(++param, rows[i]);
    size_t listed = 0;
    while (listed < cap && TRY(stmt.step())) {
        auto [first, last] = std::equal_range(rows.begin(), rows.end(), stmt.int64(10));
        for (auto n = first; n != last && listed < cap; ++n, ++listed) on_row(stmt);
    }
    return {};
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

// Runs the view's statement under the lock and hands every row, in order, to on_row: all of
// them, or the first `limit`. A plain view with a limit asks SQLite for only that many rows.
template <class OnRow>
DbResult<void> each_list_row(Database& db, const std::optional<std::string>& folder_id,
                             const std::optional<std::string>& query, bool trash,
                             std::optional<uint32_t> limit, OnRow&& on_row) {
    std::optional<std::string> match;
    if (query)
        match = build_match_expression(*query);
    bool by_folder = !trash && folder_id.has_value();
    size_t cap = limit ? *limit : std::numeric_limits<size_t>::max();
    auto guard = db.lock();
    if (match) {
        if (auto matches = TRY(common_matches(guard.conn(), *match))) {
            const auto& folder = by_folder ? folder_id : std::nullopt;
            auto hits = TRY(walk_view_order(guard.conn(), *matches, trash, folder, !folder, cap));
            if (!hits)
                hits = TRY(walk_view_order(guard.conn(), *matches, trash, folder, true, cap));
            return list_hits(guard.conn(), *hits, trash, cap, on_row);
        }
    }
    std::string sql = list_statement(match.has_value(), trash, by_folder);
    int params = (match ? 1 : 0) + (by_folder ? 1 : 0);
    if (limit && !match)
        sql += " LIMIT ?" + std::to_string(params + 1);
    auto stmt = TRY(guard->prepare(sql));
    if (match) {
        stmt.bind(1, *match);
        if (by_folder)
            stmt.bind(2, *folder_id);
    } else if (by_folder) {
        stmt.bind(1, *folder_id);
    }
    if (limit && !match)
        stmt.bind(params + 1, static_cast<int64_t>(*limit));
    for (size_t listed = 0; listed < cap && TRY(stmt.step()); ++listed) on_row(stmt);
    return {};
}

// The first notes of a search's view in its order, as note rows: the first `needed` of them
// (at most 300), or all of them when there are fewer; `all` tells whether these are all of the
// search's results.
struct SearchRows {
    std::vector<int64_t> rows;
    bool all = false;
};

DbResult<SearchRows> search_view_rows(Connection& conn, const std::string& match, bool trash,
                                      const std::optional<std::string>& folder_id, size_t needed) {
    needed = std::min(needed, static_cast<size_t>(kMaxSearchResults));
    SearchRows view;
    if (auto matches = TRY(common_matches(conn, match))) {
        auto walked = TRY(walk_view_order(conn, *matches, trash, folder_id, !folder_id, needed));
        if (!walked)
            walked = TRY(walk_view_order(conn, *matches, trash, folder_id, true, needed));
        std::vector<Hit> hits = walked ? std::move(*walked) : std::vector<Hit>{};
        for (const Hit& hit : hits) view.rows.push_back(hit.rowid);
    } else {
        std::string sql = "SELECT n.rowid ";
        sql += kFromMatches;
        sql += search_filter(trash, folder_id.has_value());
        sql += trash ? kTrashOrder : kActiveOrder;
        sql += " LIMIT ?3";
        auto stmt = TRY(conn.prepare(sql));
        stmt.bind(1, match);
        if (folder_id)
            stmt.bind(2, *folder_id);
        stmt.bind(3, static_cast<int64_t>(needed));
        while (TRY(stmt.step())) view.rows.push_back(stmt.int64(0));
    }
    view.all = view.rows.size() < needed || needed == static_cast<size_t>(kMaxSearchResults);
    return view;
}

// How many notes a search's view holds, counted up to its 300 results. The matches reach their
// notes on the index of search rows, which also tells each note's view: a word in a few thousand
// notes is counted in about as many lookups as the count itself, where a walk down the view
// would read every entry up to its 300th match.
DbResult<int64_t> search_view_count(Connection& conn, const std::string& match, bool trash,
                                    const std::optional<std::string>& folder_id) {
    std::string sql = "SELECT count(*) FROM (SELECT 1 ";
    sql += kFromMatches;
    sql += search_filter(trash, folder_id.has_value());
    sql += "LIMIT " + std::to_string(kMaxSearchResults) + ")";
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, match);
    if (folder_id)
        stmt.bind(2, *folder_id);
    TRY(stmt.step());
    return stmt.int64(0);
}

// The view's order turned round; each order is total (it ends with the id), so this is exactly
// the view read from its end.
constexpr std::string_view kActiveOrderFromEnd = "ORDER BY n.pinned, n.updated_at, n.id";
constexpr std::string_view kTrashOrderFromEnd = "ORDER BY n.deleted_at, n.id";

// The rows of a plain view from `offset`, at most `limit`, found on the view's index alone (in
// no particular order). With the view's count known, a window in the view's second half is read
// from its end, so that a jump to the last rows does not step over every row before them.
DbResult<std::vector<int64_t>> plain_window_rows(Connection& conn, bool trash,
                                                 const std::optional<std::string>& folder_id,
                                                 uint32_t offset, std::optional<uint32_t> limit,
                                                 std::optional<int64_t> count) {
    int64_t from = offset;
    int64_t take = limit ? static_cast<int64_t>(*limit) : int64_t{-1};
    bool from_end = count && limit && from > *count / 2;
    if (from_end) {
        int64_t end = std::min(*count, from + take);
        if (end <= from)
            return std::vector<int64_t>{};
        take = end - from;
        from = *count - end;
    }
    std::string sql =
        "SELECT n.rowid FROM notes n WHERE " + view_filter(trash, folder_id.has_value());
    if (folder_id)
        sql += "AND n.folder_id=?3 ";
    if (from_end)
        sql += trash ? kTrashOrderFromEnd : kActiveOrderFromEnd;
    else
        sql += trash ? kTrashOrder : kActiveOrder;
    sql += " LIMIT ?1 OFFSET ?2";
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, take);
    stmt.bind(2, from);
    if (folder_id)
        stmt.bind(3, *folder_id);
    std::vector<int64_t> rows;
    while (TRY(stmt.step())) rows.push_back(stmt.int64(0));
    return rows;
}

// A note of the view (which the view holds whether it is searched or not): its row and its
// search row.
struct ViewNote {
    int64_t rowid;
    std::optional<int64_t> search_row;
};

DbResult<std::optional<ViewNote>> view_note(Connection& conn, bool trash,
                                            const std::optional<std::string>& folder_id,
                                            const std::string& note_id) {
    std::string sql =
        "SELECT n.rowid, n.search_row FROM notes n WHERE n.id=?1 AND " + view_filter(trash);
    if (folder_id)
        sql += "AND n.folder_id=?2 ";
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, note_id);
    if (folder_id)
        stmt.bind(2, *folder_id);
    if (!TRY(stmt.step()))
        return std::optional<ViewNote>();
    return std::optional<ViewNote>(ViewNote{stmt.int64(0), stmt.opt_int64(1)});
}

// Whether a search row is one the search finds.
DbResult<bool> search_finds(Connection& conn, const std::string& match, int64_t search_row) {
    auto stmt =
        TRY(conn.prepare("SELECT 1 FROM note_search WHERE note_search MATCH ?1 AND rowid=?2"));
    stmt.bind(1, match);
    stmt.bind(2, search_row);
    return TRY(stmt.step());
}

// Whether the note `holds` is among a search's results, `found` being the view's first rows
// and `count` the search's count.
DbResult<bool> search_view_holds(Connection& conn, const std::string& match, bool trash,
                                 const std::optional<std::string>& folder_id,
                                 const std::string& holds, const SearchRows& found, int64_t count) {
    auto note = TRY(view_note(conn, trash, folder_id, holds));
    if (!note || !note->search_row || !TRY(search_finds(conn, match, *note->search_row)))
        return false;
    auto among = [&](const std::vector<int64_t>& rows) {
        return std::find(rows.begin(), rows.end(), note->rowid) != rows.end();
    };
    if (among(found.rows))
        return true;
    if (found.all)
        return false;
    // Found, and not among the first rows: among the results if they are fewer than 300, else
    // only the walk to the 300th can tell.
    if (count < kMaxSearchResults)
        return true;
    return among(TRY(search_view_rows(conn, match, trash, folder_id, kMaxSearchResults)).rows);
}

// The list's columns of the given notes, in the view's order; a note given twice is listed twice.
template <class OnRow>
DbResult<void> list_rows(Connection& conn, std::vector<int64_t> rows, bool trash, OnRow& on_row) {
    if (rows.empty())
        return {};
    std::sort(rows.begin(), rows.end());
    std::string ids = "[";
    for (int64_t row : rows) {
        if (ids.size() > 1)
            ids += ',';
        ids += std::to_string(row);
    }
    ids += ']';
    std::string sql(kSelect);
    sql += ",n.rowid ";
    sql += kFromPlain;
    sql += "WHERE n.rowid IN (SELECT value FROM json_each(?1)) ";
    sql += trash ? kTrashOrder : kActiveOrder;
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, ids);
    while (TRY(stmt.step())) {
        auto [first, last] = std::equal_range(rows.begin(), rows.end(), stmt.int64(10));
        for (auto n = first; n != last; ++n) on_row(stmt);
    }
    return {};
}

// What a window tells beside its rows.
struct ViewFacts {
    int64_t count = 0;
    std::optional<bool> holds;
};

// A window of a view under the lock: its rows from `offset` handed to on_row in order, and, when
// `facts` is given, the view's count and whether it holds the note `holds`.
template <class OnRow>
DbResult<void> each_window_row(Connection& conn, const std::optional<std::string>& folder_id,
                               const std::optional<std::string>& query, bool trash, uint32_t offset,
                               std::optional<uint32_t> limit,
                               const std::optional<std::string>& holds, ViewFacts* facts,
                               OnRow&& on_row) {
    std::optional<std::string> match;
    if (query)
        match = build_match_expression(*query);
    const auto& folder = !trash && folder_id ? folder_id : std::nullopt;
    if (match) {
        size_t needed = limit ? size_t{offset} + *limit : std::numeric_limits<size_t>::max();
        auto found = TRY(search_view_rows(conn, *match, trash, folder, needed));
        const auto& view = found.rows;
        if (facts) {
            facts->count = found.all ? static_cast<int64_t>(view.size())
                                     : TRY(search_view_count(conn, *match, trash, folder));
            if (holds)
                facts->holds = TRY(
                    search_view_holds(conn, *match, trash, folder, *holds, found, facts->count));
        }
        size_t from = std::min<size_t>(offset, view.size());
        size_t to = limit ? std::min<size_t>(view.size(), from + *limit) : view.size();
        std::vector<int64_t> window(view.begin() + static_cast<ptrdiff_t>(from),
                                    view.begin() + static_cast<ptrdiff_t>(to));
        return list_rows(conn, window, trash, on_row);
    }
    std::optional<int64_t> count;
    if (facts) {
        count = facts->count = TRY(note_view_count(conn, trash, folder));
        if (holds)
            facts->holds = TRY(view_note(conn, trash, folder, *holds)).has_value();
    }
    auto window = TRY(plain_window_rows(conn, trash, folder, offset, limit, count));
    return list_rows(conn, window, trash, on_row);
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
    out +=
        row.int64(3) != 0 ? ",\"pinned\":true,\"updatedAt\":" : ",\"pinned\":false,\"updatedAt\":";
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

// What a row of the answer is given ahead: more than nearly any row takes. Pages of the reserve
// that the answer does not reach are never touched, so they cost no memory.
constexpr size_t kReservedBytesPerRow = 1024;
// Shorter answers grow in memory the allocator already holds.
constexpr size_t kReserveFromRows = 4096;

// The notes of a plain view, as the library keeps their count, to size its answer once: the
// whole library's answer runs to tens of megabytes, and growing it step by step copies it again
// and touches fresh pages at every step. A count that fails sizes nothing; the list reports the
// failure.
size_t plain_view_rows(Database& db, const std::optional<std::string>& folder_id, bool trash) {
    auto guard = db.lock();
    auto count = note_view_count(guard.conn(), trash, folder_id);
    return count ? static_cast<size_t>(std::max<int64_t>(*count, 0)) : 0;
}

// The rows of a list answer: from its start as the view's statement gives them, or, past the
// start, found on the view's index first.
template <class OnRow>
DbResult<void> each_answer_row(Database& db, const std::optional<std::string>& folder_id,
                               const std::optional<std::string>& query, bool trash,
                               std::optional<uint32_t> limit, uint32_t offset, OnRow&& on_row) {
    if (offset == 0)
        return each_list_row(db, folder_id, query, trash, limit, on_row);
    auto guard = db.lock();
    return each_window_row(guard.conn(), folder_id, query, trash, offset, limit, std::nullopt,
                           nullptr, on_row);
}

}  // namespace

DbResult<std::vector<NoteListItem>> select_note_list(Database& db,
                                                     const std::optional<std::string>& folder_id,
                                                     const std::optional<std::string>& query,
                                                     bool trash, std::optional<uint32_t> limit,
                                                     uint32_t offset) {
    std::vector<NoteListItem> items;
    TRY_VOID(each_answer_row(db, folder_id, query, trash, limit, offset, [&](const Statement& row) {
        items.push_back(map_note_list_row(row));
    }));
    return items;
}

// The whole library's list runs to tens of megabytes: written row by row as it is read, it
// never exists a second time as records or as a tree of values.
DbResult<std::string> note_list_json(Database& db, const std::optional<std::string>& folder_id,
                                     const std::optional<std::string>& query, bool trash,
                                     std::optional<uint32_t> limit, uint32_t offset) {
    std::string out;
    if ((!limit || *limit >= kReserveFromRows) && (!query || !build_match_expression(*query))) {
        size_t expected = plain_view_rows(db, trash ? std::nullopt : folder_id, trash);
        expected -= std::min<size_t>(expected, offset);
        if (limit)
            expected = std::min<size_t>(expected, *limit);
        if (expected >= kReserveFromRows)
            out.reserve(expected * kReservedBytesPerRow);
    }
    out += '[';
    size_t rows = 0;
    TRY_VOID(each_answer_row(db, folder_id, query, trash, limit, offset, [&](const Statement& row) {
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

DbResult<std::string> note_list_window_json(Database& db,
                                            const std::optional<std::string>& folder_id,
                                            const std::optional<std::string>& query, bool trash,
                                            uint32_t offset, std::optional<uint32_t> limit,
                                            const std::optional<std::string>& holds) {
    ViewFacts facts;
    std::string items = "[";
    {
        auto guard = db.lock();
        TRY_VOID(each_window_row(guard.conn(), folder_id, query, trash, offset, limit, holds,
                                 &facts, [&](const Statement& row) {
                                     if (items.size() > 1)
                                         items += ',';
                                     append_note_list_row_json(items, row);
                                 }));
    }
    items += ']';
    std::string out = "{\"count\":";
    append_json_int(out, facts.count);
    out += ",\"items\":";
    out += items;
    out += ",\"holds\":";
    out += facts.holds ? (*facts.holds ? "true" : "false") : "null";
    out += '}';
    return out;
}

}  // namespace kesa::store
