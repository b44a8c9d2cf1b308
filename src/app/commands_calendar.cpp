// The calendar's and the reminders' commands: each decodes its arguments, runs its body in
// src/calendar or src/reminders and gives the wakes the catalogue marks "by body" (the
// reminder service's first) after a success only.

#include "app/bridges.hpp"
#include "app/commands.hpp"
#include "app/event_sink.hpp"
#include "calendar/event_input.hpp"
#include "calendar/event_writes.hpp"
#include "calendar/ics_export.hpp"
#include "calendar/range.hpp"
#include "calendar/search.hpp"
#include "calendar/series_edits.hpp"
#include "reminders/reminder_service.hpp"
#include "reminders/snooze.hpp"
#include "util/time.hpp"

namespace kesa::app {
namespace {

// Gives the two wake signals of a successful change: the reminder service's first.
void wake_both(CommandContext& c) {
    c.state.wake_reminders();
    c.state.wake_sync();
}

CommandOutcome snooze_reminder(CommandContext& c) {
    reminders::ReminderFired fired;
    fired.eventId = TRY(c.args.text("eventId"));
    fired.title = TRY(c.args.text("title"));
    fired.date = TRY(c.args.text("date"));
    // The one optional field: without a time the reminder is still accepted, while a missing
    // eventId, title, date or kind ends the command with an error.
    fired.time = TRY(c.args.optional_text("time"));
    fired.kind = TRY(c.args.text("kind"));
    return c.body([&]() -> CommandOutcome {
        // The service handle may be null and the call below dereferences it, so its absence
        // becomes an ordinary command error.
        if (!c.state.reminders)
            return std::unexpected(std::string("reminder service missing"));
        // The whole service goes in, its wake signal included, together with the current time in
        // Unix milliseconds. This body makes no wake call of its own.
        TRY(plain(reminders::snooze_reminder(*c.state.reminders, fired, now_unix_millis())));
        return answer_null();
    });
}

CommandOutcome send_test_reminder(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        // The tick of system_clock differs between platforms, so the cast fixes the unit at
        // nanoseconds before the time is handed on.
        auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
        // Built outside both try blocks, so a failure here is not swallowed the way a failed
        // delivery is.
        auto test = reminders::build_test_reminder(*c.state.db, now);
        // Neither a refused notification nor a failed emission fails the command.
        try {
            if (c.state.app.shell)
                (void)c.state.app.shell->show_notification(test.notification_title,
                                                           test.notification_body);
        } catch (...) {
        }
        // A second try block of its own, so that an exception from the notification cannot skip
        // the event to the page.
        try {
            if (c.state.app.events)
                (void)c.state.app.events->emit_text(
                    kEventReminderFired, reminders::serialize_reminder_fired(test.payload));
        } catch (...) {
        }
        // True means that the test was built and that each delivery with a handle was tried, not
        // that anything was shown.
        return answer_bool(true);
    });
}

CommandOutcome upsert_event(CommandContext& c) {
    // The decoder runs before the body, so malformed input returns an error with nothing written.
    // edit_following and edit_occurrence share this decoder and take the same input shape.
    auto input = TRY(c.args.record("input", calendar::save_event_input_from_value));
    return c.body([&]() -> CommandOutcome {
        auto saved = TRY(plain(calendar::save_event(*c.state.db, input)));
        // The save has finished by now, so the woken services can find the stored event. After a
        // failed save TRY has already returned and neither is woken.
        wake_both(c);
        return answer_json(calendar::event_to_json(saved));
    });
}

CommandOutcome delete_event(CommandContext& c) {
    auto event_id = TRY(c.args.text("eventId"));
    return c.body([&]() -> CommandOutcome {
        // No wake call here, unlike in upsert_event: the kBoth entry is not marked by_body, so
        // calling wake_both as well would give the signals twice.
        TRY(plain(calendar::delete_event(*c.state.db, event_id)));
        return answer_null();
    });
}

CommandOutcome restore_event(CommandContext& c) {
    auto event_id = TRY(c.args.text("eventId"));
    return c.body([&]() -> CommandOutcome {
        auto restored = TRY(plain(calendar::restore_event(*c.state.db, event_id)));
        // An empty result is not an error. It answers null, and the entry's WakeWhen::NotNull then
        // holds both wakes back, since no event came back.
        if (!restored)
            return answer_null();
        return answer_json(calendar::event_to_json(*restored));
    });
}

CommandOutcome search_events(CommandContext& c) {
    auto query = TRY(c.args.text("query"));
    return c.body([&]() -> CommandOutcome {
        // At most kSearchEventsLimit records are asked for, and the answer does not tell whether
        // more would have matched.
        auto found = TRY(plain(
            calendar::search_event_records(*c.state.db, query, calendar::kSearchEventsLimit)));
        // Made an array at once, so that a search without hits still answers an empty list.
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
        // This is already JSON text, so it bypasses answer_json; encoding it again would turn the
        // whole answer into one quoted string.
        return calendar::occurrences_to_json_text(*range);
    });
}

CommandOutcome edit_following(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto split_date = TRY(c.args.text("splitDate"));
    auto input = TRY(c.args.record("input", calendar::save_event_input_from_value));
    return c.body([&]() -> CommandOutcome {
        auto event = TRY(plain(calendar::split_series(*c.state.db, series_id, split_date, input)));
        wake_both(c);
        return answer_json(calendar::event_to_json(event));
    });
}

CommandOutcome edit_occurrence(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    // The occurrence is named by the series and this date, apart from the input, so a date inside
    // the input does not decide which one is replaced.
    auto original_date = TRY(c.args.text("originalDate"));
    auto input = TRY(c.args.record("input", calendar::save_event_input_from_value));
    return c.body([&]() -> CommandOutcome {
        auto event = TRY(plain(
            calendar::save_occurrence_replacement(*c.state.db, series_id, original_date, input)));
        wake_both(c);
        return answer_json(calendar::event_to_json(event));
    });
}

CommandOutcome cancel_following(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto split_date = TRY(c.args.text("splitDate"));
    return c.body([&]() -> CommandOutcome {
        // There is no event to return after a truncation, so success answers null. The page has to
        // read the range again to see the result.
        TRY(plain(calendar::truncate_series(*c.state.db, series_id, split_date)));
        wake_both(c);
        return answer_null();
    });
}

CommandOutcome cancel_occurrence(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    auto original_date = TRY(c.args.text("originalDate"));
    return c.body([&]() -> CommandOutcome {
        TRY(plain(calendar::cancel_one_occurrence(*c.state.db, series_id, original_date)));
        wake_both(c);
        return answer_null();
    });
}

CommandOutcome restore_event_exceptions(CommandContext& c) {
    auto series_id = TRY(c.args.text("seriesId"));
    return c.body([&]() -> CommandOutcome {
        // As with delete_event, the signals are left to the kBoth entry. The answer is null and
        // does not tell how many exceptions came back.
        TRY(plain(calendar::restore_event_exceptions(*c.state.db, series_id)));
        return answer_null();
    });
}

// Runs on the blocking pool.
CommandOutcome export_calendar_ics(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    return c.body([&]() -> CommandOutcome {
        auto written = TRY(plain(calendar::write_calendar_ics(*c.state.db, path)));
        // The cast fixes the answer as an unsigned 64-bit number, whatever integer type the writer
        // returns.
        return answer_json(Json(static_cast<uint64_t>(written)));
    });
}

constexpr Wakes kNone{};
constexpr Wakes kReminderByBody{.reminder = true, .by_body = true};
// Without by_body the body stays silent and the signals follow from the entry; with it, as in
// kBothByBody, the body gives them. Change a body and its entry together, or a wake is lost or
// doubled.
constexpr Wakes kBoth{.reminder = true, .sync = true};
constexpr Wakes kBothByBody{.reminder = true, .sync = true, .by_body = true};
// Ties the wakes to the answer: when restore_event answers an event both are given, when it
// answers null neither is.
constexpr Wakes kBothWhenAnswered{.reminder = true, .sync = true, .when = WakeWhen::NotNull};

// Only the file export goes to the task pool; the other entries are plain calls.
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
