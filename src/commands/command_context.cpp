/*
 * Builds a JSON object of folders, notes, birthdays and coming events, ordered by how well their
 * words match a transcript. match_tokens reduces the transcript to distinct words,
 * score_candidate_text rates each candidate against them, and build_command_context sorts by that
 * score and cuts the lists at their caps. A low score only moves an entry back; it is lost only if
 * the cap then cuts it off. Without usable tokens the loaded order stays, except that coming
 * events are still sorted by date and time. A list that fails to load comes out empty while the
 * others are still filled.
 */
#include "commands/command_context.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "calendar/events.hpp"
#include "calendar/expansion.hpp"
#include "calendar/time_zones.hpp"
#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "util/unicode.hpp"

namespace kesa::commands {

namespace {

using calendar::Date;
using std::chrono::days;

// Compared exactly with words from match_words, so an entry takes effect only in that form: lower
// case, at least three characters, with U+0451 already folded to U+0435.
constexpr std::array<std::string_view, 54> kStopWords = {
    "the",     "and",     "for",         "with",      "from",      "that",    "this",
    "into",    "about",   "today",       "tomorrow",  "event",     "note",    "please",
    "add",     "create",  "delete",      "move",      "change",    "edit",    "update",
    "что",     "как",     "для",         "или",       "это",       "все",     "про",
    "при",     "под",     "над",         "без",       "уже",       "еще",     "ещё",
    "там",     "тут",     "где",         "когда",     "сегодня",   "завтра",  "послезавтра",
    "вчера",   "добавь",  "создай",      "удали",     "перенеси",  "измени",  "напомни",
    "заметку", "событие", "пожалуйста",  "день",      "рождения",
};

bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Any other character ends a word: "e-mail" falls into "e" and "mail", and match_words then drops
// the "e" as too short.
bool is_word_char(char32_t c) {
    return unicode::is_alphabetic(c) || unicode::is_number(c);
}

Json folder_entry(const store::Folder& folder) {
    Json entry = Json::object();
    entry["id"] = folder.id;
    entry["name"] = folder.name;
    entry["systemKind"] = folder.system_kind ? Json(*folder.system_kind) : Json(nullptr);
    return entry;
}

Json person_entry(const calendar::CalendarEvent& event) {
    Json entry = Json::object();
    entry["date"] = event.date;
    entry["id"] = event.id;
    entry["personKey"] = event.personKey ? Json(*event.personKey) : Json(nullptr);
    entry["revision"] = event.revision;
    entry["title"] = event.title;
    return entry;
}

// The date is the event's stored one, which for a series is its start, not the occurrence that
// build_command_context sorts by.
Json upcoming_entry(const calendar::CalendarEvent& event) {
    Json entry = Json::object();
    entry["date"] = event.date;
    entry["id"] = event.id;
    entry["revision"] = event.revision;
    entry["time"] = event.time ? Json(*event.time) : Json(nullptr);
    entry["title"] = event.title;
    entry["zone"] = event.zone ? Json(*event.zone) : Json(nullptr);
    return entry;
}

Json note_entry(const store::NoteListItem& note) {
    Json entry = Json::object();
    entry["id"] = note.id;
    entry["revision"] = note.revision;
    entry["title"] = note.title;
    return entry;
}

// The first occurrence of an ordinary event in [from, until), or none when it is out of reach.
std::optional<Date> occurrence_in_window(const calendar::CalendarEvent& event, Date start,
                                         Date from, Date until) {
    const bool series =
        event.rrule && !unicode::trim_white_space(*event.rrule).empty();
    if (series) {
        // Dates named by an exception are taken out of the expansion, so a cancelled or replaced
        // occurrence does not count for the series. An exception whose date cannot be parsed is
        // passed over.
        calendar::DateSet excluded;
        for (const auto& exception : event.exceptions) {
            if (auto date = calendar::parse_date(exception.originalDate))
                excluded.insert(*date);
        }
        std::optional<int> start_time;
        if (event.time)
            start_time = calendar::parse_time(*event.time);
        // A zone name that the database does not know ends as a null pointer in the call below,
        // just like an event without a zone.
        std::optional<calendar::Zone> zone;
        if (event.zone && calendar::is_known_zone(*event.zone))
            zone = calendar::Zone::find(*event.zone);
        auto dates = calendar::expand_rrule(start, std::string_view(*event.rrule), from, until,
                                            false, &excluded, start_time,
                                            zone ? &*zone : nullptr);
        if (dates.empty())
            return std::nullopt;
        return dates.front();
    }
    if (start >= from)
        return start;
    // Less one minute, so that an event of exactly 1440 minutes stays on its start day: 1439 /
    // 1440 is 0, while 1441 minutes reach one day further. A zero or negative duration counts as
    // one minute, so last_day never falls before start.
    const int64_t duration = std::max<int64_t>(event.durationMinutes, 1);
    const Date last_day = start + days((duration - 1) / 1440);
    if (last_day < from)
        return std::nullopt;
    // An event already under way is placed at the window's first day.
    return from;
}

}  // namespace

// Both the transcript and the candidate texts pass through here, so whatever is folded or dropped
// is treated alike on both sides of a comparison.
std::vector<std::string> match_words(std::string_view text) {
    std::u32string lowered = unicode::decode_utf8(unicode::to_lower(text));
    for (char32_t& c : lowered) {
        if (c == U'\u0451')
            c = U'\u0435';
    }
    std::vector<std::string> words;
    std::u32string run;
    auto flush = [&] {
        // The run holds scalar values, so the minimum of three counts characters and not UTF-8
        // bytes, which matters for Cyrillic words.
        if (run.size() >= 3)
            words.push_back(unicode::encode_utf8(run));
        run.clear();
    };
    for (char32_t c : lowered) {
        if (is_word_char(c)) {
            run.push_back(c);
        } else {
            flush();
        }
    }
    flush();
    return words;
}

// Keeps the first appearance of each word that is no stop word. Without the duplicate check a word
// said twice would score twice in score_candidate_text.
std::vector<std::string> match_tokens(std::string_view transcript) {
    std::vector<std::string> tokens;
    for (auto& word : match_words(transcript)) {
        if (is_stop_word(word))
            continue;
        if (std::find(tokens.begin(), tokens.end(), word) != tokens.end())
            continue;
        tokens.push_back(std::move(word));
    }
    return tokens;
}

// Each token adds 4 for an equal word, or else 2 when one is a prefix of the other. Tokens
// "meeting" and "anna" against "Meetings with Anna" give 2 + 4 = 6.
uint32_t score_candidate_text(const std::vector<std::string>& tokens, std::string_view text) {
    if (tokens.empty() || unicode::trim_white_space(text).empty())
        return 0;
    const auto words = match_words(text);
    if (words.empty())
        return 0;
    uint32_t score = 0;
    for (const auto& token : tokens) {
        if (std::find(words.begin(), words.end(), token) != words.end()) {
            score += 4;
            continue;
        }
        // Three-letter tokens count only as whole words, so "car" does not match "carpet". The
        // same minimum for the text's word below covers the opposite direction.
        if (unicode::count_scalars(token) < 4)
            continue;
        for (const auto& word : words) {
            if (unicode::count_scalars(word) >= 4 &&
                (word.starts_with(token) || token.starts_with(word))) {
                score += 2;
                // One token adds at most 2 for prefixes, however many words share them.
                break;
            }
        }
    }
    return score;
}

Json build_command_context(store::Database& db, const std::optional<std::string>& transcript,
                           Date today) {
    const std::vector<std::string> tokens =
        transcript ? match_tokens(*transcript) : std::vector<std::string>{};
    // False without a transcript and also when it holds nothing but stop words and short words.
    // All scores are then 0.
    const bool ranked = !tokens.empty();
    const Date from = today - days(1);
    const Date until = today + days(365);

    Json folders = Json::array();
    if (auto list = store::list_folders(db, false)) {
        struct Pair {
            const store::Folder* folder;
            uint32_t score;
        };
        // The pairs point into the loaded list, which must stay alive and unchanged until the
        // entries are written.
        std::vector<Pair> pairs;
        for (const auto& folder : *list) {
            // This folder goes straight into the result, ahead of the ranked ones and outside
            // kContextFolderCap, so it is present whatever the transcript says.
            if (folder.system_kind == "BIRTHDAYS") {
                folders.push_back(folder_entry(folder));
            } else {
                pairs.push_back({&folder, score_candidate_text(tokens, folder.name)});
            }
        }
        // With equal scores the comparison would sort by name, so an unranked list skips it to
        // keep the order in which it was loaded.
        if (ranked && pairs.size() >= 2) {
            std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
                if (a.score != b.score)
                    return a.score > b.score;
                return a.folder->name < b.folder->name;
            });
        }
        for (size_t i = 0; i < pairs.size() && i < kContextFolderCap; ++i)
            folders.push_back(folder_entry(*pairs[i].folder));
    }

    Json people = Json::array();
    Json upcoming = Json::array();
    if (auto events = calendar::load_events(db, false)) {
        struct Person {
            const calendar::CalendarEvent* event;
            uint32_t score;
        };
        struct Upcoming {
            const calendar::CalendarEvent* event;
            Date date;
            uint32_t score;
        };
        std::vector<Person> persons;
        std::vector<Upcoming> coming;
        for (const auto& event : *events) {
            // Birthdays go to their own list before the window check, so neither their date nor
            // its format can leave them out.
            if (event.kind == "BIRTHDAY") {
                persons.push_back(
                    {&event,
                     score_candidate_text(tokens, event.title + " " + event.personKey.value_or(""))});
                continue;
            }
            auto start = calendar::parse_date(event.date);
            if (!start)
                continue;
            auto date = occurrence_in_window(event, *start, from, until);
            if (!date)
                continue;
            const std::string text = event.title + " " + event.location.value_or("") + " " +
                                     event.notes.value_or("");
            coming.push_back({&event, *date, score_candidate_text(tokens, text)});
        }
        if (ranked && persons.size() >= 2) {
            std::stable_sort(persons.begin(), persons.end(), [](const Person& a, const Person& b) {
                if (a.score != b.score)
                    return a.score > b.score;
                return a.event->title < b.event->title;
            });
        }
        // Sorted even when unranked: the scores are then all 0 and the occurrence date decides.
        if (coming.size() >= 2) {
            std::stable_sort(coming.begin(), coming.end(), [](const Upcoming& a, const Upcoming& b) {
                if (a.score != b.score)
                    return a.score > b.score;
                if (a.date != b.date)
                    return a.date < b.date;
                const auto& ta = a.event->time;
                const auto& tb = b.event->time;
                // On the same day, events without a time come before timed ones. Times are
                // compared as text, which follows the clock only while they are written at a fixed
                // width, as in "09:30" before "10:00".
                if (ta.has_value() != tb.has_value())
                    return !ta.has_value();
                // Two events without a time must compare as not less either way, or the sort's
                // ordering rule would be broken.
                return ta && *ta < *tb;
            });
        }
        for (size_t i = 0; i < persons.size() && i < kContextPeopleCap; ++i)
            people.push_back(person_entry(*persons[i].event));
        for (size_t i = 0; i < coming.size() && i < kContextUpcomingCap; ++i)
            upcoming.push_back(upcoming_entry(*coming[i].event));
    }

    Json notes = Json::array();
    if (auto list = store::select_note_list(db, std::nullopt, std::nullopt, false)) {
        struct Pair {
            const store::NoteListItem* note;
            uint32_t score;
        };
        std::vector<Pair> pairs;
        pairs.reserve(list->size());
        for (const auto& note : *list)
            pairs.push_back({&note, score_candidate_text(tokens, note.title + " " + note.preview)});
        if (ranked && pairs.size() >= 2) {
            std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
                if (a.score != b.score)
                    return a.score > b.score;
                // Among equal scores the note with the greater updated_at comes first.
                return a.note->updated_at > b.note->updated_at;
            });
        }
        for (size_t i = 0; i < pairs.size() && i < kContextNoteCap; ++i)
            notes.push_back(note_entry(*pairs[i].note));
    }

    Json context = Json::object();
    context["filterCandidatesByTranscript"] = true;
    context["folders"] = std::move(folders);
    context["notes"] = std::move(notes);
    context["people_events"] = std::move(people);
    context["proposalVersion"] = 2;
    context["upcoming"] = std::move(upcoming);
    return context;
}

// Takes the calendar day from the C library's local time. tm_year counts from 1900 and tm_mon from
// 0, so 124 and 2 stand for March 2024.
Date local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Date(std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                            std::chrono::month(local.tm_mon + 1),
                                            std::chrono::day(local.tm_mday)));
}

// An empty transcript is still passed on as a value, but it yields no tokens and so gives the same
// unranked result as none.
Json command_context_today(store::Database& db, const std::string& transcript) {
    return build_command_context(db, transcript, local_today());
}

}  // namespace kesa::commands
