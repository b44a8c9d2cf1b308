// Command records: a voice or text command lives as a hidden note of kind "COMMAND" and one
// `commands` row that carries its capture time, zone, locale, generation, state, proposal and
// last error. These are the small operations on those rows that the pipelines, the history and
// the backup share.
//
// Each database operation takes the Database lock itself; none may be called with it held.
// A cancelled row keeps its state: only the restarts clear `cancelled`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace kesa::commands {

// The hidden note's title: the first 80 characters of the transcript, untrimmed.
std::string command_note_title(std::string_view transcript);

// A capture time: local date and time, a fraction only when not zero (3, 6 or 9 digits, the
// fewest that hold it), then the UTC offset as +hh:mm (never "Z").
std::string format_capture_time(int64_t unix_seconds, uint32_t nanos, int32_t offset_seconds);
// The computer's current local time in that form.
std::string capture_time_now();

struct CommandRowsInput {
    std::string noteId;
    std::string transcript;
    int64_t updatedAt = 0;
    bool commandExists = false;  // re-point the existing row instead of inserting one
    int32_t generation = 1;
    std::string commandId;
    std::string capturedAt;
    std::string zone;
    std::string locale;
};

// The hidden note of a text command, its text row and the created or re-pointed commands row,
// all in one transaction.
store::DbResult<void> create_command_rows(store::Database& db, const CommandRowsInput& input);

// A new generation in "processing": cancelled and error cleared. The number of changed rows.
store::DbResult<int64_t> restart_command_processing(store::Database& db, int32_t generation,
                                                    std::string_view command_id);

// Writes state and error unless the row is cancelled; failures are silent.
void set_command_state(store::Database& db, std::string_view command_id, std::string_view state,
                       const std::optional<std::string>& error);

// A missing row or a database failure reads as not cancelled.
bool is_command_cancelled(store::Database& db, std::string_view command_id);

// The state a backup may hold: kept when it is one of the known states other than "failed"
// and "cancelled", else "cancelled".
std::string normalize_command_state(std::string_view state);

}  // namespace kesa::commands
