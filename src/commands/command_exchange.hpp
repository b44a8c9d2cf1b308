// The job protocol with the processing server: the metadata of a job, the wait for a job while
// the server reports it queued or running, the acknowledgement of a received result, and how a
// failed request becomes the command's state.
//
// Runs inside the command's task and blocks it; the Database lock is taken only for the
// cancellation checks and state writes, never across a request. Several commands may wait at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_services.hpp"
#include "net/api_error.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"

namespace kesa::commands {

inline constexpr int kMaxJobPolls = 30;
inline constexpr std::string_view kTextJobFailed = "Command processing failed";
inline constexpr std::string_view kVoiceJobFailed = "Speech recognition failed";

Json build_command_metadata(int32_t generation, std::string_view mode, std::string_view transcript,
                            std::string_view captured_at, std::string_view zone,
                            std::string_view locale, Json context);
// Compact, every object's keys in ascending byte order.
std::string metadata_text(const Json& metadata);

// "waiting_connection" for a transport failure and statuses 408, 429 and above 499; else
// "failed".
std::string command_state_for_error(const net::ApiError& error);
// Writes that state with the error's text and gives the text back.
std::string fail_command_request(store::Database& db, std::string_view command_id,
                                 const net::ApiError& error);

std::string job_path(std::string_view command_id, std::string_view query);

// A job object as the server answers it, read the same way by every caller.
enum class JobState {
    Completed,  // "completed"
    Pending,    // "queued" or "running"
    Failed,     // any other state, or no text "state", or no object
};
JobState read_job_state(const Json& job);

struct JobResult {
    bool has_result = false;       // the job holds "result"
    std::optional<Json> proposal;  // "result" is an object holding "proposal"
    std::string transcript;        // "result"'s text "transcript", trimmed; "" otherwise
};
JobResult read_job_result(const Json& job);

// The completed job object, or the failure text with the command's state already written.
// on_cancel runs before "Command cancelled" is answered.
CommandResultOr<Json> wait_for_command_job(const CommandServices& services,
                                           const store::LocalSettings& settings,
                                           std::string_view command_id, Json job,
                                           std::string_view failure_text,
                                           const std::function<void()>& on_cancel = {});

// Sent once; its answer, success or error, is ignored.
void acknowledge_command_job(const CommandServices& services, const store::LocalSettings& settings,
                             std::string_view command_id, int32_t generation);

}  // namespace kesa::commands
