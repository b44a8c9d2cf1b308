// The calendar's and the reminders' commands.
//
// Owned by the calendar engineer from the hand-over on. To wire a body: replace not_built()
// inside c.body(...) with the call (answering through answer_json / answer_null, database
// failures through db(...)), give the "(body)" wakes with c.state.wake_reminders() then
// c.state.wake_sync(), swap undecoded_input for save_event_input_from_value, and delete the
// command's name from kNotAvailable in catalogue.cpp. Run modes and wakes below follow the
// catalogue; tests/app checks them.

#include "app/commands.hpp"
#include "calendar/event_input.hpp"
#include "calendar/event_writes.hpp"
#include "calendar/range.hpp"
#include "calendar/search.hpp"
#include "reminders/reminder_service.hpp"

namespace kesa::app {
namespace {

// Stands in for the calendar's SaveEventInput reader until it is wired: only the key's
// presence is checked.
JsonResult<Json> undecoded_input(const Json& value) {
    return value;
}

CommandOutcome snooze_reminder(CommandContext& c) {
    reminders::ReminderFired fired;
    fired.eventId = TRY(c.args.text("eventId"));
    fired.title = TRY(c.args.text("title"));
    fired.date = TRY(c.args.text("date"));
    fired.time = TRY(c.args.optional_text("time"));
    fired.kind = TRY(c.args.text("kind"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome send_test_reminder(CommandContext& c) {
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

// Gives the two wake signals of a successful change: the reminder service's first.
void wake_both(CommandContext& c) {
    c.state.wake_reminders();
    c.state.wake_sync();
}

CommandOutcome upsert_event(CommandContext& c) {
    auto input = TRY(c.args.record("input", calendar::save_event_input_from_value));
    return c.body([&]() -> CommandOutcome {
        auto saved = TRY(plain(calendar::save_event(*c.state.db, input)));
        wake_both(c);
        return answer_json(calendar::event_to_json(saved));
    });
}

CommandOutcome delete_event(CommandContext& c) {
    auto event_id = TRY(c.args.text("eventId"));
    return c.body([&]() -> CommandOutcome {
        TRY(plain(calendar::delete_event(*c.state.db, event_id)));
        return answer_null();
    });
}

CommandOutcome restore_event(CommandContext& c) {
    auto event_id = TRY(c.args.text("eventId"));
    return c.body([&]() -> CommandOutcome {
        auto restored = TRY(plain(calendar::restore_event(*c.state.db, event_id)));
        if (!restored)
            return answer_null();
        return answer_json(calendar::event_to_json(*restored));
    });
}

CommandOutcome search_events(CommandContext& c) {
    auto query = TRY(c.args.text("query"));
    return c.body([&]() -> CommandOutcome {
        auto found = TRY(plain(
            calendar::search_event_records(*c.state.db, query, calendar::kSearchEventsLimit)));
        Json out = Json::array();
        for (const auto& event : found) out.push_back(calendar::event_to_json(event));
        return answer_json(out);
    });
}

CommandOutcome expand_calendar_range(CommandContext& c) {
    auto from_date = TRY(c.args.text("fromDate"));
    auto until_date = TRY(c.args.text("untilDate"));
    return c.body([&]() -> CommandOutcome {
        auto range =
            TRY(plain(calendar::expand_calendar_range(*c.state.db, from_date, until_date)));
        return calendar::occurrences_to_json_text(*range);
    });
}

CommandOutcome edit_following(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto split_date = TRY(c.args.text("splitDate"));
    auto input = TRY(c.args.record("input", undecoded_input));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome edit_occurrence(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto original_date = TRY(c.args.text("originalDate"));
    auto input = TRY(c.args.record("input", undecoded_input));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome cancel_following(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto split_date = TRY(c.args.text("splitDate"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome cancel_occurrence(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto original_date = TRY(c.args.text("originalDate"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome restore_event_exceptions(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

// Runs on the blocking pool.
CommandOutcome export_calendar_ics(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

constexpr Wakes kNone{};
constexpr Wakes kReminderByBody{.reminder = true, .by_body = true};
constexpr Wakes kBoth{.reminder = true, .sync = true};
constexpr Wakes kBothByBody{.reminder = true, .sync = true, .by_body = true};
constexpr Wakes kBothWhenAnswered{.reminder = true, .sync = true, .when = WakeWhen::NotNull};

constexpr CommandDef kCommands[] = {
    {"snooze_reminder", RunMode::Call, kReminderByBody, snooze_reminder},
    {"send_test_reminder", RunMode::Call, kNone, send_test_reminder},
    {"upsert_event", RunMode::Call, kBothByBody, upsert_event},
    {"delete_event", RunMode::Call, kBoth, delete_event},
    {"restore_event", RunMode::Call, kBothWhenAnswered, restore_event},
    {"search_events", RunMode::Call, kNone, search_events},
    {"expand_calendar_range", RunMode::Call, kNone, expand_calendar_range},
    {"edit_following", RunMode::Call, kBothByBody, edit_following},
    {"edit_occurrence", RunMode::Call, kBothByBody, edit_occurrence},
    {"cancel_following", RunMode::Call, kBothByBody, cancel_following},
    {"cancel_occurrence", RunMode::Call, kBothByBody, cancel_occurrence},
    {"restore_event_exceptions", RunMode::Call, kBoth, restore_event_exceptions},
    {"export_calendar_ics", RunMode::TaskPool, kNone, export_calendar_ics},
};

}  // namespace

std::span<const CommandDef> calendar_commands() {
    return kCommands;
}

}  // namespace kesa::app
