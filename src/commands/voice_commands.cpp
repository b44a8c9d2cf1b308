/*
 * Carries a spoken command from the end of its recording to its outcome. Stopping a recording and
 * retrying a stored command both fill an AudioCommandInput and meet in process_audio_command,
 * which expects the command's row to exist already, because it records failures there. The
 * recording file and the row's audio_path column belong together: a retry finds the audio through
 * that column, so the code decides at each exit whether both go or both stay. A retry keeps the
 * command and note ids and raises the generation. The database helpers here take the lock
 * themselves and release it on return.
 */
#include "commands/voice_commands.hpp"

#include <limits>

#include "calendar/time_zones.hpp"
#include "commands/command_context.hpp"
#include "commands/command_exchange.hpp"
#include "commands/command_records.hpp"
#include "commands/recording_files.hpp"
#include "commands/text_commands.hpp"
#include "net/command_audio.hpp"
#include "net/json_request.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::commands {

namespace {

// One constant serves both the row's error column and the returned error, so the two texts cannot
// drift apart.
constexpr std::string_view kNoSpeech = "No speech recognized";

// Takes the database lock itself and ignores a failed update. The row may then still name a
// deleted file, which is why retry_command tests what it could read instead of relying on the
// column.
void clear_audio_path(store::Database& db, std::string_view command_id) {
    auto guard = db.lock();
    (void)guard->run("UPDATE commands SET audio_path=NULL, updated_at=?1 WHERE id=?2",
                     now_unix_millis(), command_id);
}

// Writes the note, its text and the command in one transaction, so a failing insert leaves none of
// the three. Title, body and transcript start out empty and are filled by store_transcript once
// the server has answered.
store::DbResult<void> insert_voice_rows(store::Database& db, const AudioCommandInput& in,
                                        const std::string& locale,
                                        const std::string& stored_path, uint64_t duration_ms,
                                        int64_t now) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(store::Transaction::begin(conn));
    TRY_VOID(conn.run("INSERT INTO notes(id,title,pinned,duration_ms,revision,updated_at,kind) "
                      "VALUES(?1,'',0,?2,1,?3,'COMMAND')",
                      in.noteId, static_cast<int64_t>(duration_ms), now));
    TRY_VOID(conn.run("INSERT INTO note_text(note_id,body,original_transcript,waveform) "
                      "VALUES(?1,'','','[]')",
                      in.noteId));
    // The literal generation 1 must match the default in AudioCommandInput, which the first upload
    // sends. The first retry then computes 2 from this column.
    TRY_VOID(conn.run("INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,"
                      "generation,cancelled,state,audio_path,updated_at)\n"
                      "                 VALUES(?1,?2,'COMMAND',?3,?4,?5,'',1,0,'processing',?6,?7)",
                      in.commandId, in.noteId, in.capturedAt, in.zone, locale, stored_path, now));
    return tx.commit();
}

// Commits the transcript, the proposal and the clearing of audio_path together. If any statement
// fails, the row keeps its audio_path, and a retry can still reach the recording. The caller
// deletes the file itself, after this has succeeded.
store::DbResult<void> store_transcript(store::Database& db, const AudioCommandInput& in,
                                       const std::string& transcript, const Json& proposal) {
    // Taken once, so that the note and the command carry the same update time.
    const int64_t now = now_unix_millis();
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = TRY(store::Transaction::begin(conn));
    TRY_VOID(
        conn.run("UPDATE notes SET title=?1, revision=next_revision(revision), updated_at=?2 "
                 "WHERE id=?3",
                 command_note_title(transcript), now, in.noteId));
    TRY_VOID(conn.run("UPDATE note_text SET body=?1, original_transcript=?1 WHERE note_id=?2",
                      transcript, in.noteId));
    // Setting error to NULL removes the message that an earlier failed attempt left in the row.
    TRY_VOID(conn.run("UPDATE commands SET transcript=?1, proposal_json=?2, audio_path=NULL, "
                      "error=NULL, updated_at=?3 WHERE id=?4",
                      transcript, net::sorted_json_text(proposal), now, in.commandId));
    return tx.commit();
}

}  // namespace

// Takes 64 bits because the stored column is read that wide, and compares before adding so that
// the narrowing cast cannot overflow: 2147483646 gives 2147483647, while 2147483647 gives none.
std::optional<int32_t> next_generation(int64_t generation) {
    if (generation >= std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(generation + 1);
}

CommandResultOr<CommandResult> process_audio_command(const CommandServices& services,
                                                     const store::LocalSettings& settings,
                                                     AudioCommandInput in) {
    auto& db = *services.db;
    // The capture time and zone come from the input, so a retry sends those of the original
    // recording. The context is built anew with today's date on each attempt.
    const Json metadata =
        build_command_metadata(in.generation, "COMMAND", "", in.capturedAt, in.zone,
                               settings.speech_language,
                               build_command_context(db, std::nullopt, local_today()));
    // A failed upload returns with the file and audio_path untouched, so retry_command can send
    // the same audio again.
    auto sent = net::upload_command_audio(*services.net, settings, in.commandId,
                                          metadata_text(metadata), in.wav, "command.wav");
    if (!sent)
        return std::unexpected(fail_command_request(db, in.commandId, sent.error()));
    // The callback removes the file and its column together. It captures locals by reference, so
    // it may only run before wait_for_command_job returns.
    auto job = wait_for_command_job(services, settings, in.commandId, std::move(*sent),
                                    kVoiceJobFailed, [&] {
                                        delete_recording(in.wavPath);
                                        clear_audio_path(db, in.commandId);
                                    });
    if (!job)
        return std::unexpected(std::move(job.error()));

    // A missing result and a missing proposal are told apart, each with its own message in both
    // the row and the returned error. Neither exit deletes the recording, so a retry can still use
    // it.
    JobResult result = read_job_result(*job);
    if (!result.has_result) {
        set_command_state(db, in.commandId, "failed", "Missing result in response");
        return std::unexpected(std::string("Missing result in response"));
    }
    std::string transcript = std::move(result.transcript);
    if (!result.proposal) {
        set_command_state(db, in.commandId, "failed", "Missing proposal in response");
        return std::unexpected(std::string("Missing proposal in response"));
    }
    Json proposal = std::move(*result.proposal);
    acknowledge_command_job(services, settings, in.commandId, in.generation);

    // An empty transcript ends the command as failed and drops its recording, so a later retry has
    // neither audio nor text to send. The cancelled=0 condition leaves the row of a command
    // cancelled in the meantime unchanged.
    if (transcript.empty()) {
        delete_recording(in.wavPath);
        auto guard = db.lock();
        (void)guard->run("UPDATE commands SET state='failed', error=?1, audio_path=NULL, "
                         "updated_at=?2 WHERE id=?3 AND cancelled=0",
                         kNoSpeech, now_unix_millis(), in.commandId);
        return std::unexpected(std::string(kNoSpeech));
    }
    // Asked again here because the command can be cancelled while its job is running. Leaving
    // before store_transcript keeps the transcript out of the note.
    if (is_command_cancelled(db, in.commandId)) {
        delete_recording(in.wavPath);
        clear_audio_path(db, in.commandId);
        return std::unexpected(std::string("Command cancelled"));
    }
    if (auto stored = store_transcript(db, in, transcript, proposal); !stored) {
        // The recording stays with its row, so that a retry can send it once more.
        std::string text = store::sql_error_message(stored.error());
        // This is a separate write because the transaction of store_transcript was rolled back and
        // left nothing in the row about the failure.
        set_command_state(db, in.commandId, "failed", text);
        return std::unexpected(std::move(text));
    }
    // The file goes only after the commit. In the other order a failed store would lose the audio
    // without having kept its transcript.
    delete_recording(in.wavPath);

    ProposalContext command{in.commandId, in.generation, in.noteId, in.capturedAt, in.zone,
                            settings.birthday_reminder_minutes};
    return finish_command(services, command, std::move(transcript), std::move(proposal));
}

// Stops the recorder before any check, so a refused command does not leave it running. Up to the
// insert each failure goes through refuse; from then on a row refers to the file, and
// process_audio_command decides what happens to it.
CommandResultOr<CommandResult> stop_command_recording(const CommandServices& services) {
    auto stopped = audio::stop_recorder(*services.recorder);
    if (!stopped)
        return std::unexpected(std::move(stopped.error().text));
    auto& db = *services.db;
    AudioCommandInput in;
    in.wavPath = stopped->path;
    // The row gets a path relative to the files directory, which retry_command turns back into a
    // full one with stored_recording_path.
    const std::string stored_path = audio::relative_recording_path(db.files_dir(), in.wavPath);
    // Every answer below that writes no row also removes the recording: no file without a row.
    auto refuse = [&](std::string text) -> CommandResultOr<CommandResult> {
        delete_recording(in.wavPath);
        return std::unexpected(std::move(text));
    };
    auto settings = load_local_settings(db);
    if (!settings)
        return refuse(store::sql_error_message(settings.error()));
    // Sign-in is tested before consent, so a device lacking both is told to sign in first.
    if (settings->device_id.empty())
        return refuse("Sign in to process voice commands");
    if (!settings->processing_consent)
        return refuse("Enable processing consent in Settings");
    // The audio is read into memory before any row is written, so an unreadable file leaves no
    // command behind.
    auto wav = read_file(in.wavPath);
    if (!wav)
        return refuse(std::move(wav.error().text));
    in.wav = std::move(*wav);
    // Both ids are new and the generation stays at its default of 1. The capture time is taken
    // here, after the recorder has stopped, so it marks the end of the recording and not its
    // start.
    in.commandId = new_uuid_v7();
    in.noteId = new_uuid_v7();
    in.capturedAt = capture_time_now();
    in.zone = calendar::local_time_zone_name();
    if (auto rows = insert_voice_rows(db, in, settings->speech_language, stored_path,
                                      stopped->duration_ms, now_unix_millis());
        !rows)
        return refuse(store::sql_error_message(rows.error()));
    return process_audio_command(services, *settings, std::move(in));
}

// Prefers the recording, then the stored transcript, and refuses when neither is usable. Both
// routes pass on the existing command id, note id, capture time and zone, so no second note or
// command is created here.
CommandResultOr<CommandResult> retry_command(const CommandServices& services,
                                             std::string_view command_id) {
    auto& db = *services.db;
    auto settings = TRY(command_settings(db));

    std::string note_id, captured_at, zone, transcript;
    int64_t stored_generation = 0;
    std::optional<std::string> audio_path;
    // Columns are read by position, so the SELECT list and the indexes in the callback must change
    // together.
    TRY_VOID(read_command_row(db,
                              "SELECT note_id, captured_at, zone, transcript, generation, "
                              "audio_path FROM commands WHERE id=?1",
                              command_id, [&](const store::Statement& row) {
                                  note_id = row.text(0);
                                  captured_at = row.text(1);
                                  zone = row.text(2);
                                  transcript = row.text(3);
                                  stored_generation = row.int64(4);
                                  audio_path = row.opt_text(5);
                              }));
    // Computed before either route starts, so a command at the end of the range is refused without
    // having been changed.
    auto generation = next_generation(stored_generation);
    if (!generation)
        return std::unexpected(std::string("Command cannot be retried again"));

    // The column is NULL once store_transcript has succeeded, so a command that failed after that
    // point is retried from its text.
    if (audio_path && !audio_path->empty()) {
        auto path = stored_recording_path(db.files_dir(), *audio_path);
        std::optional<std::string> wav;
        // An error from read_recording ends the retry here, while an empty answer leaves wav unset
        // and falls through to the transcript.
        if (path)
            wav = TRY(read_recording(*path));
        if (wav) {
            // The row is restarted only once the audio is in memory; without audio this step is
            // skipped and the transcript gets its turn.
            if (auto restarted = restart_command_processing(db, *generation, command_id);
                !restarted)
                return std::unexpected(store::sql_error_message(restarted.error()));
            // Filled by position, and the first four fields are all strings: a changed field order
            // in AudioCommandInput would still compile but mix them up.
            AudioCommandInput in{std::string(command_id), note_id, captured_at, zone, *path,
                                 std::move(*wav), *generation};
            return process_audio_command(services, settings, std::move(in));
        }
    }
    // Trimming serves only the test for blank text; the transcript is passed on exactly as stored.
    if (!unicode::trim_white_space(transcript).empty()) {
        TextCommandInput in;
        in.transcript = transcript;
        in.commandId = std::string(command_id);
        in.noteId = note_id;
        in.capturedAt = captured_at;
        in.zone = zone;
        in.generation = *generation;
        return process_text_command(services, std::move(in));
    }
    return std::unexpected(std::string("Command audio file is no longer available"));
}

}  // namespace kesa::commands
