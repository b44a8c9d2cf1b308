// The store's hot paths over a generated library of 100,000 notes in Russian and English, each
// beside its limit (bench/ratio.hpp): the note list of the whole library and of one folder
// against a raw SELECT of the same rows and columns written as JSON, two searches against a raw
// FTS5 MATCH of the same prefix tokens, and the save of a 20-block note against a raw transaction
// that writes the same rows. The Notes screen's first window of the trash after 20,000 notes were
// trashed in one batch and of searches for a word in 92 % and in 3 % of the notes are timed beside
// the same window of a small library, and a window at the end of the library beside its first one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "util/uuid.hpp"

#include "../library.hpp"
#include "../ratio.hpp"

using namespace kesa;
using namespace kesa::store;
using kesa::bench::document;
using kesa::bench::vocabulary;

namespace {

struct Library {
    std::filesystem::path dir;
    std::shared_ptr<Database> db;
    std::vector<std::string> folder_ids;
    std::vector<std::string> note_ids;

    ~Library() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::unique_ptr<Library> build_library(int n) {
    auto lib = std::make_unique<Library>();
    lib->dir = kesa::bench::make_temp_dir();
    lib->db = open_library_database(lib->dir).value();
    auto notes = kesa::bench::fill_notes(*lib->db, n);
    lib->folder_ids = std::move(notes.folder_ids);
    lib->note_ids = std::move(notes.note_ids);
    return lib;
}

Library& library(int n) {
    static std::map<int, std::unique_ptr<Library>> built;
    auto& slot = built[n];
    if (!slot)
        slot = build_library(n);
    return *slot;
}


// The limit's JSON writing: the bare escapes, no validation.
void raw_string(std::string& out, const unsigned char* p, int n) {
    out += '"';
    for (int i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void raw_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void raw_text_or_null(std::string& out, sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL)
        out += "null";
    else
        raw_string(out, sqlite3_column_text(s, col), sqlite3_column_bytes(s, col));
}

// A raw statement over the list's rows and columns (the preview cut by SQLite, the checklist
// flags counted by a plain substring search), written as the same JSON keys.
std::string raw_list(Library& lib, const std::string& sql, const std::vector<std::string>& params) {
    auto guard = lib.db->lock();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(guard->raw(), sql.c_str(), -1, &s, nullptr);
    for (size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_STATIC);
    std::string out = "[";
    while (sqlite3_step(s) == SQLITE_ROW) {
        if (out.size() > 1)
            out += ',';
        out += "{\"id\":";
        raw_text_or_null(out, s, 0);
        out += ",\"title\":";
        raw_text_or_null(out, s, 1);
        out += ",\"folderId\":";
        raw_text_or_null(out, s, 2);
        out += sqlite3_column_int64(s, 3) ? ",\"pinned\":true" : ",\"pinned\":false";
        out += ",\"updatedAt\":";
        raw_int(out, sqlite3_column_int64(s, 4));
        out += ",\"deletedAt\":";
        if (sqlite3_column_type(s, 5) == SQLITE_NULL)
            out += "null";
        else
            raw_int(out, sqlite3_column_int64(s, 5));
        out += ",\"preview\":";
        raw_text_or_null(out, s, 7);
        out += ",\"revision\":";
        raw_int(out, sqlite3_column_int64(s, 6));
        std::string_view doc(reinterpret_cast<const char*>(sqlite3_column_text(s, 8)),
                             static_cast<size_t>(sqlite3_column_bytes(s, 8)));
        int64_t total = 0;
        for (size_t at = doc.find("\"checklist\":true"); at != std::string_view::npos;
             at = doc.find("\"checklist\":true", at + 1))
            ++total;
        out += ",\"checklistTotal\":";
        raw_int(out, total);
        out += ",\"checklistDone\":0,\"audioCount\":";
        raw_int(out, sqlite3_column_int64(s, 9));
        out += '}';
    }
    out += ']';
    sqlite3_finalize(s);
    return out;
}

const char kRawSelect[] =
    "SELECT n.id,n.title,n.folder_id,n.pinned,n.updated_at,n.deleted_at,n.revision,"
    "substr(COALESCE(t.body,''),1,180),t.document_json,"
    "(SELECT COUNT(*) FROM audio_attachments a WHERE a.note_id=n.id AND a.deleted_at IS NULL) ";
const char kRawOrder[] = " ORDER BY n.pinned DESC, n.updated_at DESC, n.id DESC";

// list_notes' answer as the command writes it.
std::string ours_list(Library& lib, const std::optional<std::string>& folder,
                      const std::optional<std::string>& query) {
    return note_list_json(*lib.db, folder, query, false).value();
}

constexpr int kNotes = 100'000;

// The whole library, or one folder, with no search.
void list_view(benchmark::State& state, bool by_folder) {
    auto& lib = library(kNotes);
    std::optional<std::string> folder;
    std::vector<std::string> params;
    std::string sql = std::string(kRawSelect) +
                      "FROM notes n LEFT JOIN note_text t ON t.note_id=n.id "
                      "WHERE n.kind='NOTE' AND n.deleted_at IS NULL";
    if (by_folder) {
        folder = lib.folder_ids[7];
        params = {*folder};
        sql += " AND n.folder_id=?1";
    }
    sql += kRawOrder;
    size_t bytes = 0;
    kesa::bench::against_limit(
        state, [&] { bytes = ours_list(lib, folder, std::nullopt).size(); },
        [&] { benchmark::DoNotOptimize(raw_list(lib, sql, params)); });
    state.counters["answer_kB"] = static_cast<double>(bytes) / 1e3;
}

void BM_ListAll(benchmark::State& state) {
    list_view(state, false);
}

void BM_ListFolder(benchmark::State& state) {
    list_view(state, true);
}

// Total matches of a search, for the report (the list itself stops at 300).
int64_t match_count(Library& lib, const std::string& query) {
    auto guard = lib.db->lock();
    auto stmt = guard
                    ->prepare(
                        "SELECT COUNT(*) FROM note_search s JOIN notes n ON n.id=s.note_id "
                        "WHERE note_search MATCH ?1 AND n.deleted_at IS NULL")
                    .value();
    stmt.bind_all(build_match_expression(query).value());
    stmt.step().value();
    return stmt.int64(0);
}

void search(benchmark::State& state, const std::string& query) {
    auto& lib = library(kNotes);
    std::string sql = std::string(kRawSelect) +
                      "FROM notes n JOIN note_search s ON s.note_id=n.id "
                      "LEFT JOIN note_text t ON t.note_id=n.id "
                      "WHERE note_search MATCH ?1 AND n.kind='NOTE' AND n.deleted_at IS NULL" +
                      kRawOrder + " LIMIT 300";
    std::string match = build_match_expression(query).value();
    kesa::bench::against_limit(
        state, [&] { benchmark::DoNotOptimize(ours_list(lib, std::nullopt, query)); },
        [&] { benchmark::DoNotOptimize(raw_list(lib, sql, {match})); });
    state.counters["matches"] = static_cast<double>(match_count(lib, query));
}

// Two content words of middling frequency, one of them a prefix, as a user types them.
void BM_SearchTwoWords(benchmark::State& state) {
    const auto& words = vocabulary().words;
    search(state, words[60] + " " + words[150].substr(0, words[150].size() - 1));
}

// The worst case: two of the most frequent words of the library.
void BM_SearchTwoCommonWords(benchmark::State& state) {
    const auto& words = vocabulary().words;
    search(state, words[14] + " " + words[15]);
}

// save_note's body and answer against the same rows written by hand: the note's row, its text
// row and its search row (found through the index on the content table, as the store does), which
// the note then names.
void BM_SaveNote20Blocks(benchmark::State& state) {
    auto& lib = library(kNotes);
    std::mt19937 rng(7);
    std::vector<NoteDocument> docs;
    for (int i = 0; i < 16; ++i) docs.push_back(document(rng, 20));
    const std::string& id = lib.note_ids[lib.note_ids.size() / 2];
    const std::string& raw_id = lib.note_ids[lib.note_ids.size() / 2 + 1];
    size_t i = 0;
    kesa::bench::against_limit(
        state,
        [&] {
            auto note = write_note(*lib.db, id, "Сохранение / Save", lib.folder_ids[3], false,
                                   docs[i % docs.size()])
                            .value();
            benchmark::DoNotOptimize(to_json_text(note_to_json(note)));
            ++i;
        },
        [&] {
            const NoteDocument& doc = docs[i % docs.size()];
            std::string body = join_block_texts(doc.blocks);
            std::string json = serialize_note_document(doc);
            auto guard = lib.db->lock();
            auto& conn = guard.conn();
            auto tx = Transaction::begin(conn).value();
            conn.run("UPDATE notes SET title=?1, folder_id=?2, pinned=0, revision=revision+1, "
                     "updated_at=?3 WHERE id=?4",
                     "Сохранение / Save", lib.folder_ids[3], int64_t{1'800'000'000'000}, raw_id)
                .value();
            conn.run("UPDATE note_text SET body=?1, document_json=?2 WHERE note_id=?3", body, json,
                     raw_id)
                .value();
            auto row = conn.prepare("SELECT id FROM note_search_content WHERE c0=?1").value();
            row.bind_all(raw_id);
            row.step().value();
            int64_t rowid = row.int64(0);
            row.reset();
            conn.run("DELETE FROM note_search WHERE rowid=?1", rowid).value();
            conn.run("INSERT INTO note_search(note_id, title, body, transcript) "
                     "VALUES(?1, ?2, ?3, '')",
                     raw_id, "Сохранение / Save", body)
                .value();
            conn.run("UPDATE notes SET search_row=last_insert_rowid() WHERE id=?1", raw_id).value();
            tx.commit().value();
        });
}

// The first window the Notes screen asks for (its first window of 100 rows, with the view's
// count), on a large view timed beside the same window of a small one.
constexpr uint32_t kFirstWindow = 100;

std::string first_window(Library& lib, const std::optional<std::string>& query, bool trash) {
    return note_list_window_json(*lib.db, std::nullopt, query, trash, 0, kFirstWindow,
                                 std::nullopt)
        .value();
}

// A library whose notes are trashed by one batch action (so they share one deleted_at), each
// built once.
Library& trashed_library(int notes, int trashed) {
    static std::map<std::pair<int, int>, std::unique_ptr<Library>> built;
    auto& slot = built[{notes, trashed}];
    if (!slot) {
        slot = build_library(notes);
        std::vector<std::string> ids(slot->note_ids.begin(), slot->note_ids.begin() + trashed);
        apply_batch_note_action(*slot->db, ids, "DELETE", std::nullopt).value();
    }
    return *slot;
}

// The trash's first rows after 20,000 notes went to it in one batch, beside a small trash of 300
// notes trashed the same way (enough for the same window, so that both write as many rows).
void BM_TrashFirstRowsAfterBatch(benchmark::State& state) {
    auto& large = trashed_library(30'000, 20'000);
    auto& small = trashed_library(400, 300);
    auto rows_large = [&] {
        benchmark::DoNotOptimize(
            note_list_json(*large.db, std::nullopt, std::nullopt, true, kFirstWindow).value());
    };
    auto rows_small = [&] {
        benchmark::DoNotOptimize(
            note_list_json(*small.db, std::nullopt, std::nullopt, true, kFirstWindow).value());
    };
    // Beside the rows alone, the screen's window with the view's count, which reads every entry
    // of the trash's index.
    auto window_of_large = [&] { benchmark::DoNotOptimize(first_window(large, std::nullopt, true)); };
    auto window_of_small = [&] { benchmark::DoNotOptimize(first_window(small, std::nullopt, true)); };
    std::vector<double> window_large, window_small;
    kesa::bench::against_limit(
        state,
        [&] {
            window_large.push_back(kesa::bench::timed(window_of_large));
            return kesa::bench::timed(rows_large);
        },
        [&] {
            window_small.push_back(kesa::bench::timed(window_of_small));
            return kesa::bench::timed(rows_small);
        });
    double wl = kesa::bench::median(window_large), ws = kesa::bench::median(window_small);
    state.counters["window_ms"] = wl * 1e3;
    state.counters["window_small_ms"] = ws * 1e3;
    state.counters["window_ratio"] = ws > 0 ? wl / ws : 0;
}

// The word of the large library found in the share of its notes nearest to `share`, among the
// `ranks` most frequent.
std::string word_in_share(Library& lib, double share, size_t ranks = 24) {
    std::string best;
    double off = 2;
    for (size_t rank = 0; rank < std::min(ranks, vocabulary().words.size()); ++rank) {
        const std::string& word = vocabulary().words[rank];
        double found = static_cast<double>(match_count(lib, word)) / kNotes;
        if (std::abs(found - share) < off) {
            off = std::abs(found - share);
            best = word;
        }
    }
    return best;
}

// A search's first rows for a word in nearly every note (92 % of 100,000), beside the same
// search in a small library of 300 notes (enough for the same window).
void BM_SearchFirstRowsCommonWord(benchmark::State& state) {
    auto& large = library(kNotes);
    auto& small = library(300);
    static const std::string word = word_in_share(large, 0.92);
    kesa::bench::against_limit(
        state, [&] { benchmark::DoNotOptimize(first_window(large, word, false)); },
        [&] { benchmark::DoNotOptimize(first_window(small, word, false)); });
    state.counters["share"] = static_cast<double>(match_count(large, word)) / kNotes;
}

// A small library of 300 notes that all hold `word` (in their titles), so that its search fills
// the window as the large library's does.
Library& small_library_holding(const std::string& word) {
    static std::map<std::string, std::unique_ptr<Library>> built;
    auto& slot = built[word];
    if (!slot) {
        slot = build_library(300);
        auto guard = slot->db->lock();
        auto& conn = guard.conn();
        auto tx = Transaction::begin(conn).value();
        for (const auto& id : slot->note_ids) {
            conn.run("UPDATE notes SET title=title||' '||?1 WHERE id=?2", word, id).value();
            refresh_note_search(conn, id).value();
        }
        tx.commit().value();
    }
    return *slot;
}

// A search's first rows for a word in a few thousand notes (3 % of 100,000), beside the same
// search in a library of 300 notes that all hold it. Such a search reaches the note of every
// match, which it must do by the note's key.
void BM_SearchFirstRowsFewThousand(benchmark::State& state) {
    auto& large = library(kNotes);
    static const std::string word = word_in_share(large, 0.03, 400);
    auto& small = small_library_holding(word);
    kesa::bench::against_limit(
        state, [&] { benchmark::DoNotOptimize(first_window(large, word, false)); },
        [&] { benchmark::DoNotOptimize(first_window(small, word, false)); });
    state.counters["matches"] = static_cast<double>(match_count(large, word));
}

// A window at the end of the whole library (a jump to its last row), beside the first window of
// the same library.
void BM_ListLastWindow(benchmark::State& state) {
    auto& lib = library(kNotes);
    kesa::bench::against_limit(
        state,
        [&] {
            benchmark::DoNotOptimize(note_list_window_json(*lib.db, std::nullopt, std::nullopt,
                                                           false, kNotes - 100, kFirstWindow,
                                                           std::nullopt)
                                         .value());
        },
        [&] { benchmark::DoNotOptimize(first_window(lib, std::nullopt, false)); });
}

}  // namespace

BENCHMARK(BM_TrashFirstRowsAfterBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SearchFirstRowsCommonWord)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SearchFirstRowsFewThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ListLastWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ListAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ListFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SearchTwoWords)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SearchTwoCommonWords)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SaveNote20Blocks)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
