// Saving, deleting and restoring whole events. Each change is one transaction under the
// database lock; the lock is released before the stored row is read back through load_events.
// Callers give the wake signals after success. Thread-safe through the database lock.
#pragma once

#include <optional>
#include <string>

#include "calendar/event_input.hpp"
#include "calendar/events.hpp"
#include "util/error.hpp"

namespace kesa::calendar {

struct KindAndFolder {
    int64_t revision = 0;
    std::string kind;
    std::optional<std::string> folderId;
};

// "SELECT revision, kind, folder_id FROM events WHERE id=?1"; deleted rows are found too.
store::DbResult<std::optional<KindAndFolder>> read_event_kind_and_folder(store::Connection& conn,
                                                                         std::string_view id);

std::expected<CalendarEvent, Error> save_event(store::Database& db, const SaveEventInput& input);
std::expected<void, Error> delete_event(store::Database& db, std::string_view id);
// The restored event, or none when no deleted event has that id.
std::expected<std::optional<CalendarEvent>, Error> restore_event(store::Database& db,
                                                                 std::string_view id);

// The live event with that id, read through load_events; `missing` when it is not there.
std::expected<CalendarEvent, Error> read_back_event(store::Database& db, std::string_view id,
                                                    std::string_view missing);

}  // namespace kesa::calendar
