// The generated libraries of the benchmarks: notes in Russian and English drawn from a Zipf
// vocabulary, spread over folders, written the way the store writes them (note row, text row
// with document and body, search row); and a calendar of 1,000 events, 300 of them series.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/folders.hpp"
#include "store/note_document.hpp"
#include "store/notes.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "util/uuid.hpp"

namespace kesa::bench {

using store::NoteDocument;
using store::TextBlock;

// Builds repeatable data in an open store: words ranked by frequency feed sentences, sentences
// feed note documents, and fill_notes writes those as rows, while fill_events derives a calendar
// from index arithmetic alone. Each fill writes its notes or events under one lock and in one
// transaction. Texts come from fixed seeds and one shared vocabulary, so a benchmark can pick a
// search word by its rank and know how common it is. The store benchmarks index folder_ids up to
// 7, so kFolders must stay at 8 or more.
inline constexpr int kFolders = 100;

// Word stems of both languages; with their inflected forms they make a vocabulary of some two
// thousand words, drawn with Zipf's law as in real text.
inline const std::vector<std::string> kRussian = {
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
inline const std::vector<std::string> kRussianEndings = {"а", "у", "ом", "ы", "е", "ой", "ами"};
// Repeats are not removed: "budget" stands here twice, so each of its forms holds two ranks and is
// drawn with the weight of both.
inline const std::vector<std::string> kEnglish = {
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
// The empty ending keeps the bare stem as a word of its own.
inline const std::vector<std::string> kEnglishEndings = {"", "s", "ed", "ing"};
// These fourteen take ranks 1 to 14, so words[14] is the first content word. The store benchmarks
// search for words by such fixed indexes, and adding one here shifts them all.
inline const std::vector<std::string> kFunctionWords = {"и",   "в",   "не", "на", "что", "с",  "по",
                                                 "the", "and", "to", "of", "a",   "in", "for"};

struct Vocabulary {
    std::vector<std::string> words;  // most frequent first
    // Parallel to words: entry i is the sum of 1/rank up to rank i + 1, so it starts 1, 1.5,
    // 1.833.
    std::vector<double> cumulative;

    Vocabulary() {
        std::vector<std::string> content;
        for (const auto& stem : kRussian)
            for (const auto& end : kRussianEndings) content.push_back(stem + end);
        for (const auto& stem : kEnglish)
            for (const auto& end : kEnglishEndings) content.push_back(stem + end);
        // Mixes the languages over the ranks; unshuffled, every Russian form would be more
        // frequent than any English one. The fixed seed keeps the ranks the same from run to run.
        std::shuffle(content.begin(), content.end(), std::mt19937(1));
        words = kFunctionWords;
        words.insert(words.end(), content.begin(), content.end());
        double sum = 0;
        for (size_t rank = 1; rank <= words.size(); ++rank) {
            sum += 1.0 / static_cast<double>(rank);
            cumulative.push_back(sum);
        }
    }

    // Inverts the cumulative sums: a uniform number picks the first entry not below it, so a
    // word's chance is 1/rank over the total. For example 1.2 lies above 1 and below 1.5 and gives
    // index 1. Even a number equal to the total finds the last word.
    const std::string& draw(std::mt19937& rng) const {
        std::uniform_real_distribution<double> u(0.0, cumulative.back());
        auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u(rng));
        return words[static_cast<size_t>(it - cumulative.begin())];
    }
};

// Built on first use and shared by all who include this header, so the ranks a benchmark reads are
// those the notes were drawn from.
inline const Vocabulary& vocabulary() {
    static const Vocabulary v;
    return v;
}

inline std::string sentence(std::mt19937& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (!s.empty())
            s += ' ';
        s += vocabulary().draw(rng);
    }
    return s;
}

// Text, style and length follow rng, but block ids are new in each run. Of ten style values 0, 1
// and 2 give a heading, a bullet and a checklist item; the other seven leave the block's defaults.
inline NoteDocument document(std::mt19937& rng, int blocks) {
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
        // The comma keeps both assignments under the if; items at even positions are checked.
        if (s == 2)
            b.checklist = true, b.checked = (i % 2) == 0;
        doc.blocks.push_back(std::move(b));
    }
    return doc;
}

// Both lists are in order of creation, so a higher index in note_ids means a later updated_at.
struct NotesLibrary {
    std::vector<std::string> folder_ids;
    std::vector<std::string> note_ids;
};

// Adds kFolders folders and n notes (one in twenty pinned) to an open library.
inline NotesLibrary fill_notes(store::Database& db, int n) {
    NotesLibrary lib;
    for (int i = 0; i < kFolders; ++i)
        lib.folder_ids.push_back(
            store::create_folder(db, "Папка " + std::to_string(i)).value().id);
    // Notes draw from this one sequence in turn, so with the same build a small library has the
    // same texts as the start of a large one.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> blocks(1, 8), folder(0, kFolders - 1), pin(0, 19);
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = store::Transaction::begin(conn).value();
    auto note_stmt = conn.prepare(
                             "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,"
                             "updated_at,kind) VALUES(?1,?2,?3,?4,0,1,?5,'NOTE')")
                         .value();
    auto text_stmt =
        conn.prepare("INSERT INTO note_text(note_id,body,document_json) VALUES(?1,?2,?3)").value();
    for (int i = 0; i < n; ++i) {
        std::string id = new_uuid_v7();
        auto doc = document(rng, blocks(rng));
        // SQLite takes no new bindings on a statement that has been stepped until it is reset.
        note_stmt.reset();
        note_stmt
            .bind_all(id, sentence(rng, 3), lib.folder_ids[static_cast<size_t>(folder(rng))],
                      pin(rng) == 0, int64_t{1'700'000'000'000} + i * 1000)
            .run()
            .value();
        text_stmt.reset();
        text_stmt.bind_all(id, store::join_block_texts(doc.blocks), store::serialize_note_document(doc))
            .run()
            .value();
        // Gets only the connection and the id, so the note's rows must already be written.
        store::refresh_note_search(conn, id).value();
        lib.note_ids.push_back(std::move(id));
    }
    // No ANALYZE: the program never runs it, so its statements are planned without statistics,
    // and so are the benchmarks'.
    tx.commit().value();
    return lib;
}

// 1,000 events: 75 daily and 75 weekly timed series in four zones, 75 monthly on the last
// weekday, 75 yearly birthdays, and 700 single events, two thirds of them timed.
inline void fill_events(store::Database& db) {
    static const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"};
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = store::Transaction::begin(conn).value();
    // Binds NULL for a missing time or rule. Only a timed event gets a zone, and range_bench
    // relies on this when it moves events with a zone to other zones.
    auto insert = [&](int i, std::string date, std::optional<std::string> time,
                      std::optional<std::string> rrule, std::string kind) {
        std::optional<std::string> zone;
        if (time)
            zone = zones[i % 4];
        conn.run(
                "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,"
                "reminder_minutes,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,15,1)",
                fmt::format("ev-{:04}", i), fmt::format("Event {}", i), date, time, zone,
                30 + (i % 5) * 60, rrule, kind)
            .value();
    };
    // Runs on through all the loops, which keeps ids unique, while k restarts to shape each
    // group's dates. Days stop at 28, so each date exists in every month.
    int i = 0;
    // Starts lie in the Januaries of 2015 to 2024 and the rule has no end, so all 75 series are
    // running throughout 2025.
    for (int k = 0; k < 75; ++k, ++i)
        insert(i, fmt::format("20{:02}-01-{:02}", 15 + k % 10, 1 + k % 28),
               fmt::format("{:02}:30", 7 + k % 12), "FREQ=DAILY", "EVENT");
    for (int k = 0; k < 75; ++k, ++i)
        insert(i, fmt::format("2018-{:02}-{:02}", 1 + k % 12, 1 + k % 28),
               fmt::format("{:02}:00", 8 + k % 10), "FREQ=WEEKLY;BYDAY=MO,WE,FR", "EVENT");
    // BYSETPOS=-1 keeps the last of the month's Mondays to Fridays: in May 2025, whose 31st is a
    // Saturday, the 30th.
    for (int k = 0; k < 75; ++k, ++i)
        insert(i, fmt::format("2020-{:02}-01", 1 + k % 12), std::nullopt,
               "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "EVENT");
    for (int k = 0; k < 75; ++k, ++i)
        insert(i, fmt::format("19{:02}-{:02}-{:02}", 50 + k % 50, 1 + k % 12, 1 + k % 28),
               std::nullopt, "FREQ=YEARLY", "BIRTHDAY");
    // Year, month, time and zone all derive from i and so are tied: i = 301 gives 2024-02-22 at
    // 13:15 in America/New_York. Single events of 2025 fall only in March, July and November, and
    // the 59 in March are all timed and in Asia/Tokyo. Changing a modulus changes what the month
    // benchmark expands.
    for (; i < 1000; ++i)
        insert(i, fmt::format("{}-{:02}-{:02}", 2023 + i % 4, 1 + i % 12, 1 + i % 28),
               i % 3 ? std::optional<std::string>(fmt::format("{:02}:15", i % 24)) : std::nullopt,
               std::nullopt, "EVENT");
    tx.commit().value();
}

// A fresh folder under the temporary folder, removed by the caller.
inline std::filesystem::path make_temp_dir() {
    // mkdtemp overwrites the six X in place, so the string must be writable and afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kesa-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

}  // namespace kesa::bench
