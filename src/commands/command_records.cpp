/*
 * Builds the note and command rows that the command pipelines work on, formats capture times and
 * moves a row between states. A command starts with its rows written in "processing", or goes back
 * there with a new generation. Later state writes apply only while the row is not cancelled, so
 * the state lives in the database and no memory is shared between the functions.
 */
#include "commands/command_records.hpp"

#include <fmt/format.h>

#include <ctime>

#include "util/error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace kesa::commands {

std::string command_note_title(std::string_view transcript) {
    return std::string(unicode::truncate_scalars(transcript, 80));
}

std::string format_capture_time(int64_t unix_seconds, uint32_t nanos, int32_t offset_seconds) {
    // Civil date of the local seconds (days from civil, inverted; proleptic Gregorian).
    int64_t local = unix_seconds + offset_seconds;
    // Rounds down, since plain division rounds toward zero and would put times before 1970 on the
    // wrong day. With unix_seconds 0 and offset -3600, local is -3600, days is -1 and secs is
    // 82800, which prints 1969-12-31T23:00:00-01:00.
    int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    int64_t secs = local - days * 86400;
    // Moves day zero from 1970-01-01 to 0000-03-01. Years then start in March and the leap day
    // falls last, so the month arithmetic needs no leap-year case.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                  secs / 3600, secs / 60 % 60, secs % 60);
    // Tests the coarsest unit first to get the shortest form: 120000000 gives ".120" and 1500000
    // gives ".001500".
    if (nanos != 0) {
        if (nanos % 1000000 == 0)
            out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            out += fmt::format(".{:06}", nanos / 1000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    // Takes the sign off before dividing, so hours and minutes are both positive: -12600 gives 210
    // minutes and "-03:30".
    int32_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return out;
}

std::string capture_time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return format_capture_time(now.tv_sec, static_cast<uint32_t>(now.tv_nsec),
                               static_cast<int32_t>(local.tm_gmtoff));
}

store::DbResult<void> create_command_rows(store::Database& db, const CommandRowsInput& in) {
    // Declared before the transaction, so it is destroyed after it and the lock covers the
    // transaction's whole life.
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(store::Transaction::begin(conn));
    TRY_VOID(
        conn.run("INSERT INTO notes(id,title,pinned,duration_ms,revision,updated_at,kind) "
                 "VALUES(?1,?2,0,0,1,?3,'COMMAND')",
                 in.noteId, command_note_title(in.transcript), in.updatedAt));
    TRY_VOID(conn.run(
        "INSERT INTO note_text(note_id,body,original_transcript,waveform) VALUES(?1,?2,?2,'[]')",
        in.noteId, in.transcript));
    // The update leaves captured_at, zone and locale as first stored; only the insert writes them.
    if (in.commandExists) {
        TRY_VOID(
            conn.run("UPDATE commands SET note_id=?1, transcript=?2, generation=?3, cancelled=0, "
                     "state='processing', error=NULL, updated_at=?4 WHERE id=?5",
                     in.noteId, in.transcript, in.generation, in.updatedAt, in.commandId));
    } else {
        TRY_VOID(conn.run(
            "INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,generation,"
            "cancelled,state,updated_at)\n"
            "                         VALUES(?1,?2,'COMMAND',?3,?4,?5,?6,?7,0,'processing',?8)",
            in.commandId, in.noteId, in.capturedAt, in.zone, in.locale, in.transcript,
            in.generation, in.updatedAt));
    }
    return tx.commit();
}

store::DbResult<int64_t> restart_command_processing(store::Database& db, int32_t generation,
                                                    std::string_view command_id) {
    auto guard = db.lock();
    TRY_VOID(guard->run(
        "UPDATE commands SET generation=?1, cancelled=0, state='processing', error=NULL, "
        "updated_at=?2 WHERE id=?3",
        generation, now_unix_millis(), command_id));
    // Read under the same lock as the update, so no other user of the Database can run a statement
    // in between. Zero means no row has this id.
    return guard->changes();
}

void set_command_state(store::Database& db, std::string_view command_id, std::string_view state,
                       const std::optional<std::string>& error) {
    // The cancelled test sits inside the UPDATE itself, so a cancellation made earlier cannot be
    // overwritten by a late result.
    auto guard = db.lock();
    (void)guard->run(
        "UPDATE commands SET state=?1, error=?2, updated_at=?3 WHERE id=?4 AND cancelled=0", state,
        error, now_unix_millis(), command_id);
}

bool is_command_cancelled(store::Database& db, std::string_view command_id) {
    auto guard = db.lock();
    auto stmt = guard->prepare("SELECT cancelled FROM commands WHERE id=?1");
    if (!stmt)
        return false;
    stmt->bind_all(command_id);
    auto row = stmt->step();
    return row && *row && stmt->int64(0) != 0;
}

std::string normalize_command_state(std::string_view state) {
    // A state missing from this list, unknown text included, turns into "cancelled", so a new
    // state must be added here to survive a backup.
    static constexpr std::string_view kKept[] = {
        "queued",       "uploading",    "completed",     "processing",
        "needs_answer", "needs_review", "waiting_setup", "waiting_connection"};
    for (std::string_view kept : kKept) {
        if (state == kept)
            return std::string(state);
    }
    return "cancelled";
}

}  // namespace kesa::commands
