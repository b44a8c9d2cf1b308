// Voice memos: stop_memo_recording stores a finished recording as an audio attachment of a
// note and answers at once; when the device is signed in with processing consent a detached
// task has the server transcribe it and writes the transcript into the attachment and the
// note's search row, then tells the page through kesa:library-changed. A failed transcription
// is silent and never retried; the stored memo stays.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_services.hpp"
#include "store/attachments.hpp"
#include "store/settings.hpp"

namespace kesa::commands {

inline constexpr int kMaxMemoPolls = 30;
inline constexpr std::chrono::milliseconds kMemoPollPause{400};

struct MemoTranscription {
    CommandServices services;  // its own handles: the task outlives the command
    std::string attachmentId;
    std::string noteId;
    std::string wav;
    store::LocalSettings settings;
};

CommandResultOr<store::AudioAttachment> stop_memo_recording(
    const CommandServices& services, std::string_view note_id,
    const std::optional<std::string>& after_block_id);

// The task's body; runs to its end on the calling thread.
void transcribe_memo(const MemoTranscription& task);

// The transcript into one attachment row (also a deleted one) and its note's search row, in
// one transaction; an attachment that no longer exists is no error.
CommandResultOr<void> store_memo_transcript(store::Database& db, std::string_view attachment_id,
                                            std::string_view transcript);

}  // namespace kesa::commands
