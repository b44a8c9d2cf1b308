/*
 * Carries a processing job between its metadata and its result. The metadata goes out with a job;
 * wait_for_command_job takes the job object, classifies it with read_job_state and polls the
 * server until it is finished, and read_job_result takes a finished job apart. Request errors pass
 * through fail_command_request, so the command's row holds the failure before the caller sees its
 * text. That row is the state shared with the rest of the program: each round of the wait looks
 * there for a cancellation.
 */
#include "commands/command_exchange.hpp"

#include "commands/command_records.hpp"
#include "net/auth.hpp"
#include "net/json_request.hpp"
#include "util/unicode.hpp"

namespace kesa::commands {

// The views are copied into owned strings and the context is moved in, so the object doesn't
// depend on the caller's buffers afterwards.
Json build_command_metadata(int32_t generation, std::string_view mode, std::string_view transcript,
                            std::string_view captured_at, std::string_view zone,
                            std::string_view locale, Json context) {
    Json metadata = Json::object();
    metadata["capturedAt"] = std::string(captured_at);
    metadata["context"] = std::move(context);
    metadata["generation"] = generation;
    metadata["locale"] = std::string(locale);
    metadata["mode"] = std::string(mode);
    metadata["transcript"] = std::string(transcript);
    metadata["zone"] = std::string(zone);
    return metadata;
}

std::string metadata_text(const Json& metadata) {
    return net::sorted_json_text(metadata);
}

std::string command_state_for_error(const net::ApiError& error) {
    using Kind = net::ApiError::Kind;
    if (error.kind == Kind::Transport)
        return "waiting_connection";
    // The status is consulted only for server errors. For example, 503 and 429 leave the command
    // waiting for a connection, while 404 marks it failed.
    if (error.kind == Kind::Server &&
        (error.status == 408 || error.status == 429 || error.status > 499))
        return "waiting_connection";
    return "failed";
}

std::string fail_command_request(store::Database& db, std::string_view command_id,
                                 const net::ApiError& error) {
    std::string text = net::format_api_error(error);
    set_command_state(db, command_id, command_state_for_error(error), text);
    return text;
}

// Nothing is put between the id and the query, so the query must bring its own "?" or "/": "a1"
// with "/ack" gives "/v1/commands/a1/ack".
std::string job_path(std::string_view command_id, std::string_view query) {
    return "/v1/commands/" + std::string(command_id) + std::string(query);
}

JobState read_job_state(const Json& job) {
    const Json* state = find_member(job, "state");
    if (state == nullptr || !state->is_string())
        return JobState::Failed;
    const auto& text = state->get_ref<const std::string&>();
    if (text == "completed")
        return JobState::Completed;
    return text == "queued" || text == "running" ? JobState::Pending : JobState::Failed;
}

JobResult read_job_result(const Json& job) {
    JobResult out;
    const Json* result = find_member(job, "result");
    if (result == nullptr)
        return out;
    // Set before the type check, so a result that is plain text still counts as present, with no
    // proposal and an empty transcript.
    out.has_result = true;
    if (!result->is_object())
        return out;
    if (const Json* t = find_member(*result, "transcript"); t && t->is_string())
        out.transcript = std::string(unicode::trim_white_space(t->get_ref<const std::string&>()));
    // Copied without a check of its type; review_and_apply_proposal answers a proposal that is no
    // object with NoAction.
    if (const Json* proposal = find_member(*result, "proposal"))
        out.proposal = *proposal;
    return out;
}

CommandResultOr<Json> wait_for_command_job(const CommandServices& services,
                                           const store::LocalSettings& settings,
                                           std::string_view command_id, Json job,
                                           std::string_view failure_text,
                                           const std::function<void()>& on_cancel) {
    auto& db = *services.db;
    // Attempt kMaxJobPolls looks at the answer of the last poll instead of throwing it away.
    for (int attempt = 0;; ++attempt) {
        // Checked before the job is read, so a cancelled command gives up even a completed job.
        // This exit writes no state, unlike the failures below.
        if (is_command_cancelled(db, command_id)) {
            if (on_cancel)
                on_cancel();
            return std::unexpected(std::string("Command cancelled"));
        }
        const JobState state = read_job_state(job);
        if (state == JobState::Completed)
            return job;
        if (state == JobState::Failed) {
            set_command_state(db, command_id, "failed", std::string(failure_text));
            return std::unexpected(std::string(failure_text));
        }
        // Placed after the state check and before the request: with kMaxJobPolls at 30, attempts 0
        // to 29 each send one poll and attempt 30 only reads the last answer, so 30 requests give
        // 31 looks.
        if (attempt == kMaxJobPolls) {
            set_command_state(db, command_id, "waiting_connection", "Command timed out");
            return std::unexpected(std::string("Command timed out"));
        }
        // The loop has no delay of its own; its pace is set by how long each request takes to
        // return.
        auto polled = net::send_authorized(*services.net, settings, "GET",
                                           job_path(command_id, "?wait=12"), std::nullopt, true);
        if (!polled)
            return std::unexpected(fail_command_request(db, command_id, polled.error()));
        job = std::move(*polled);
    }
}

// Writes nothing to the command's row, so a lost acknowledgement can't turn a finished command
// into a failed one.
void acknowledge_command_job(const CommandServices& services, const store::LocalSettings& settings,
                             std::string_view command_id, int32_t generation) {
    Json body = Json::object();
    body["generation"] = generation;
    (void)net::send_authorized(*services.net, settings, "POST", job_path(command_id, "/ack"), body,
                               false);
}

}  // namespace kesa::commands
