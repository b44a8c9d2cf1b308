/*
 * Turns a finished recording into an attachment of a note and, in a second step, fetches its
 * transcript from the server. stop_memo_recording hands transcribe_memo a self-contained
 * MemoTranscription, so the detached task needs nothing from the call that started it. That task
 * uploads the audio, polls the job and passes a non-empty transcript to store_memo_transcript. Its
 * failures end it without a message, since the attachment was stored before it began.
 */
#include "commands/voice_memos.hpp"

#include "calendar/time_zones.hpp"
#include "commands/command_exchange.hpp"
#include "commands/command_records.hpp"
#include "commands/recording_files.hpp"
#include "net/auth.hpp"
#include "net/command_audio.hpp"
#include "store/search.hpp"
#include "util/files.hpp"
#include "util/hashing.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace kesa::commands {

namespace {

// Keeps the peaks in order as JSON numbers; a recording without peaks gives an empty array.
std::string waveform_text(const std::vector<uint16_t>& peaks) {
    Json list = Json::array();
    for (auto peak : peaks) list.push_back(peak);
    return to_json_text(list);
}

}  // namespace

// Until the attachment row exists, each failure after the stop deletes the file, so no recording
// is left without a row. After the insert the call can only succeed.
CommandResultOr<store::AudioAttachment> stop_memo_recording(
    const CommandServices& services, std::string_view note_id,
    const std::optional<std::string>& after_block_id) {
    auto stopped = audio::stop_recorder(*services.recorder);
    if (!stopped)
        return std::unexpected(std::move(stopped.error().text));
    auto& db = *services.db;
    const std::filesystem::path wav_path = stopped->path;
    const std::string audio_path = audio::relative_recording_path(db.files_dir(), wav_path);
    auto hash = sha256_file_hex(wav_path);
    if (!hash) {
        delete_recording(wav_path);
        return std::unexpected(std::move(hash.error().text));
    }
    auto attachment = store::insert_audio_attachment(db, note_id, audio_path, after_block_id,
                                                     static_cast<int64_t>(stopped->duration_ms),
                                                     waveform_text(stopped->waveform), *hash);
    if (!attachment) {
        delete_recording(wav_path);
        return std::unexpected(store::sql_error_message(attachment.error()));
    }
    // The callback is optional. It runs now for the new attachment and once more when
    // transcribe_memo has stored a transcript.
    if (services.wake_sync)
        services.wake_sync();

    // The memo is stored whatever follows: a settings read that fails only means no
    // transcription.
    auto settings = load_local_settings(db);
    if (settings && settings->processing_consent && !settings->device_id.empty() &&
        services.spawn_detached) {
        // The audio is read here and travels inside the task, which therefore never opens the
        // file. A failed read becomes an empty string, which transcribe_memo treats as nothing to
        // do.
        MemoTranscription task{services, attachment->id, std::string(note_id),
                               read_file(wav_path).value_or(std::string()), *settings};
        (void)services.spawn_detached([task = std::move(task)] { transcribe_memo(task); });
    }
    return std::move(*attachment);
}

void transcribe_memo(const MemoTranscription& task) {
    if (task.wav.empty())
        return;
    const auto& services = task.services;
    // The job gets an id of its own, unrelated to the attachment; the polls and the
    // acknowledgement must use the same one.
    const std::string job_id = new_uuid_v7();
    Json context = Json::object();
    context["proposalVersion"] = 2;
    context["transcriptionOnly"] = true;
    const Json metadata =
        build_command_metadata(1, "VOICE_NOTE", "", capture_time_now(),
                               calendar::local_time_zone_name(), task.settings.speech_language,
                               std::move(context));
    auto answer = net::upload_command_audio(*services.net, task.settings, job_id,
                                            metadata_text(metadata), task.wav, "memo.wav");
    if (!answer)
        return;
    Json job = std::move(*answer);
    // At most kMaxMemoPolls polls; the answer of the last one is looked at too.
    for (int attempt = 0;; ++attempt) {
        // Attempt 0 looks at the answer to the upload, so a job that is already complete needs no
        // poll. Attempt 30 looks at the answer to the thirtieth poll and gives up if the job is
        // still unfinished: 31 looks, 30 polls.
        const JobState state = read_job_state(job);
        if (state == JobState::Completed)
            break;
        if (state == JobState::Failed || attempt == kMaxMemoPolls)
            return;
        // With 400 ms before each of at most 30 polls, the pauses add up to 12 seconds at most, on
        // top of the time the requests take.
        services.pause_for(kMemoPollPause);
        auto polled = net::send_authorized(*services.net, task.settings, "GET",
                                           job_path(job_id, "?wait=10"), std::nullopt, true);
        if (!polled)
            return;
        job = std::move(*polled);
    }

    const std::string transcript = read_job_result(job).transcript;
    // The store runs only for a non-empty transcript, and the page and the sync are told only
    // after it has succeeded, so a listener that reloads the note finds the new text.
    if (!transcript.empty() && store_memo_transcript(*services.db, task.attachmentId, transcript)) {
        if (services.emit) {
            Json payload = Json::object();
            payload["changedNotes"] = Json::array({task.noteId});
            payload["eventsChanged"] = false;
            services.emit("kesa:library-changed", payload);
        }
        if (services.wake_sync)
            services.wake_sync();
    }
    acknowledge_command_job(services, task.settings, job_id, 1);
}

// The inner lambda lets TRY pass on database errors in their own type; they become message text in
// one place at the end. The lock is held for the whole transaction.
CommandResultOr<void> store_memo_transcript(store::Database& db, std::string_view attachment_id,
                                            std::string_view transcript) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto run = [&]() -> store::DbResult<void> {
        auto tx = TRY(store::Transaction::begin(conn));
        auto select = TRY(conn.prepare("SELECT note_id FROM audio_attachments WHERE id=?1"));
        select.bind(1, attachment_id);
        if (!TRY(select.step()))
            return {};  // rolled back: nothing to write
        const std::string note_id = select.text(0);
        // The note id is copied into its own string first, then the select is reset so that it is
        // no longer open during the update and the commit.
        select.reset();
        TRY_VOID(
            conn.run("UPDATE audio_attachments SET transcript=?1, "
                     "revision=next_revision(revision), updated_at=?2 WHERE id=?3",
                     transcript, now_unix_millis(), attachment_id));
        // Must follow the update and share its transaction, so that the search row is refreshed
        // with the new transcript and neither is committed without the other.
        TRY_VOID(store::refresh_note_search(conn, note_id));
        return tx.commit();
    };
    if (auto done = run(); !done)
        return std::unexpected(store::sql_error_message(done.error()));
    return {};
}

}  // namespace kesa::commands
