// The store's hot paths over generated libraries of 10,000 and 100,000 notes in Russian and
// English: the note list of one folder, a two-word search, and the save of a 20-block note.
#include <benchmark/benchmark.h>

#include <algorithm>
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

using namespace kesa;
using namespace kesa::store;

namespace {

constexpr int kFolders = 100;

// Word stems of both languages; with their inflected forms they make a vocabulary of some two
// thousand words, drawn with Zipf's law as in real text.
const std::vector<std::string> kRussian = {
    "встреч", "проект",   "покупк", "молок",    "хлеб",   "звонк",    "мам",        "отчёт",
    "срок",   "пятниц",   "иде",    "книг",     "список", "дел",      "врач",       "поездк",
    "билет",  "Москв",    "бюджет", "план",     "заметк", "программ", "верси",      "ошибк",
    "дизайн", "обзор",    "клиент", "договор",  "оплат",  "спорт",    "рецепт",     "ужин",
    "подарк", "праздник", "отпуск", "погод",    "машин",  "ремонт",   "квартир",    "собак",
    "школ",   "урок",     "музык",  "фильм",    "сад",    "цвет",     "кофе",       "работ",
    "недел",  "месяц",    "утр",    "вечер",    "друг",   "семь",     "дом",        "город",
    "дорог",  "письм",    "вопрос", "ответ",    "задач",  "цел",      "результат",  "команд",
    "систем", "сервер",   "данн",   "файл",     "папк",   "календар", "напоминани", "событи",
    "аптек",  "магазин",  "банк",   "счёт",     "налог",  "страховк", "документ",   "паспорт",
    "виз",    "самолёт",  "поезд",  "гостиниц", "море",   "гор",      "лес",        "рек",
    "книжк",  "журнал",   "стать",  "новост",   "встреч", "лекци",    "экзамен"};
const std::vector<std::string> kRussianEndings = {"а", "у", "ом", "ы", "е", "ой", "ами"};
const std::vector<std::string> kEnglish = {
    "meeting",  "project",  "report",  "deadline", "friday",  "idea",     "book",      "list",
    "task",     "doctor",   "trip",    "ticket",   "budget",  "plan",     "note",      "release",
    "version",  "bug",      "fix",     "design",   "review",  "client",   "contract",  "payment",
    "gym",      "run",      "recipe",  "dinner",   "gift",    "holiday",  "weather",   "car",
    "repair",   "flat",     "dog",     "school",   "lesson",  "song",     "movie",     "garden",
    "flower",   "coffee",   "work",    "week",     "month",   "morning",  "evening",   "friend",
    "family",   "house",    "city",    "road",     "letter",  "question", "answer",    "goal",
    "result",   "team",     "system",  "server",   "file",    "folder",   "calendar",  "reminder",
    "event",    "pharmacy", "shop",    "bank",     "invoice", "tax",      "insurance", "document",
    "passport", "visa",     "flight",  "train",    "hotel",   "beach",    "mountain",  "forest",
    "river",    "magazine", "article", "news",     "lecture", "exam",     "call",      "email",
    "draft",    "budget",   "sprint",  "launch",   "party"};
const std::vector<std::string> kEnglishEndings = {"", "s", "ed", "ing"};
const std::vector<std::string> kFunctionWords = {"и",   "в",   "не", "на", "что", "с",  "по",
                                                 "the", "and", "to", "of", "a",   "in", "for"};

struct Vocabulary {
    std::vector<std::string> words;  // most frequent first
    std::vector<double> cumulative;

    Vocabulary() {
        std::vector<std::string> content;
        for (const auto& stem : kRussian)
            for (const auto& end : kRussianEndings) content.push_back(stem + end);
        for (const auto& stem : kEnglish)
            for (const auto& end : kEnglishEndings) content.push_back(stem + end);
        std::shuffle(content.begin(), content.end(), std::mt19937(1));
        words = kFunctionWords;
        words.insert(words.end(), content.begin(), content.end());
        double sum = 0;
        for (size_t rank = 1; rank <= words.size(); ++rank) {
            sum += 1.0 / static_cast<double>(rank);
            cumulative.push_back(sum);
        }
    }

    const std::string& draw(std::mt19937& rng) const {
        std::uniform_real_distribution<double> u(0.0, cumulative.back());
        auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u(rng));
        return words[static_cast<size_t>(it - cumulative.begin())];
    }
};

const Vocabulary& vocabulary() {
    static const Vocabulary v;
    return v;
}

std::string sentence(std::mt19937& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (!s.empty())
            s += ' ';
        s += vocabulary().draw(rng);
    }
    return s;
}

NoteDocument document(std::mt19937& rng, int blocks) {
    NoteDocument doc;
    std::uniform_int_distribution<int> words(3, 14), style(0, 9);
    for (int i = 0; i < blocks; ++i) {
        TextBlock b;
        b.id = new_uuid_v7();
        b.text = sentence(rng, words(rng));
        int s = style(rng);
        if (s == 0)
            b.style = "heading";
        if (s == 1)
            b.style = "bullet";
        if (s == 2)
            b.checklist = true, b.checked = (i % 2) == 0;
        doc.blocks.push_back(std::move(b));
    }
    return doc;
}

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

// Builds a library of n notes spread over kFolders folders, written the way the store writes
// them (note row, text row with document and body, search row) in one transaction.
std::unique_ptr<Library> build_library(int n) {
    auto lib = std::make_unique<Library>();
    std::string pattern = (std::filesystem::temp_directory_path() / "kesa-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    lib->dir = pattern;
    lib->db = open_library_database(lib->dir).value();
    for (int i = 0; i < kFolders; ++i)
        lib->folder_ids.push_back(create_folder(*lib->db, "Папка " + std::to_string(i)).value().id);

    std::mt19937 rng(42);
    std::uniform_int_distribution<int> blocks(1, 8), folder(0, kFolders - 1), pin(0, 19);
    auto guard = lib->db->lock();
    auto& conn = guard.conn();
    auto tx = Transaction::begin(conn).value();
    auto note_stmt = conn.prepare(
                             "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,"
                             "updated_at,kind) VALUES(?1,?2,?3,?4,0,1,?5,'NOTE')")
                         .value();
    auto text_stmt =
        conn.prepare("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,?3)").value();
    for (int i = 0; i < n; ++i) {
        std::string id = new_uuid_v7();
        auto doc = document(rng, blocks(rng));
        note_stmt.reset();
        note_stmt
            .bind_all(id, sentence(rng, 3), lib->folder_ids[static_cast<size_t>(folder(rng))],
                      pin(rng) == 0, int64_t{1'700'000'000'000} + i * 1000)
            .run()
            .value();
        text_stmt.reset();
        text_stmt.bind_all(id, join_block_texts(doc.blocks), serialize_note_document(doc))
            .run()
            .value();
        refresh_note_search(conn, id).value();
        lib->note_ids.push_back(std::move(id));
    }
    tx.commit().value();
    conn.exec("ANALYZE").value();
    return lib;
}

Library& library(int n) {
    static std::map<int, std::unique_ptr<Library>> built;
    auto& slot = built[n];
    if (!slot)
        slot = build_library(n);
    return *slot;
}

void BM_ListFolder(benchmark::State& state) {
    auto& lib = library(static_cast<int>(state.range(0)));
    size_t rows = 0;
    for (auto _ : state) {
        auto items = select_note_list(*lib.db, lib.folder_ids[7], std::nullopt, false).value();
        rows = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["rows"] = static_cast<double>(rows);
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
    auto& lib = library(static_cast<int>(state.range(0)));
    size_t rows = 0;
    for (auto _ : state) {
        auto items = select_note_list(*lib.db, std::nullopt, query, false).value();
        rows = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["rows"] = static_cast<double>(rows);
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

void BM_SaveNote20Blocks(benchmark::State& state) {
    auto& lib = library(static_cast<int>(state.range(0)));
    std::mt19937 rng(7);
    std::vector<NoteDocument> docs;
    for (int i = 0; i < 16; ++i) docs.push_back(document(rng, 20));
    const std::string& id = lib.note_ids[lib.note_ids.size() / 2];
    size_t i = 0;
    for (auto _ : state) {
        auto note = write_note(*lib.db, id, "Сохранение / Save", lib.folder_ids[3], false,
                               docs[i++ % docs.size()])
                        .value();
        benchmark::DoNotOptimize(note);
    }
}

}  // namespace

BENCHMARK(BM_ListFolder)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTwoWords)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTwoCommonWords)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveNote20Blocks)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
