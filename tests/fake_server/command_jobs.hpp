// Command jobs of the fake server: PUT /v1/commands/{id} (text job), POST
// /v1/commands/{id}/audio (audio job), GET /v1/commands/{id} (poll) and POST
// /v1/commands/{id}/ack, all for the bearer token's device only.
//
// A job is created by its job request from the next queued script (first in, first out), or,
// with none queued, completes at once with a proposal that changes nothing. The script's first
// step answers the job request, each later one a poll; the last step answers every poll after
// it. A step either names the job's state or fails the request with an HTTP status. Metadata
// must be the seven keys a client sends; a generation lower than the job's current one is
// refused, and the acknowledgement must name the generation of a completed job.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fake_server/fake_server.hpp"
#include "util/json.hpp"

namespace kesa::test {

struct JobStep {
    std::string state = "completed";  // "queued", "running", "completed", "failed", ...
    int status = 200;                 // not 2xx: the request fails with {"detail": detail}
    std::string detail;
    int delay_ms = 0;  // before the answer
    // A step that answers a job request or poll with this body instead (a malformed server).
    std::optional<Json> raw_body;
};

struct JobScript {
    std::vector<JobStep> steps;
    // The "result" of a completed job; none: {"transcript": the metadata's, "proposal": no-op}.
    std::optional<Json> result;
};

struct CommandJob {
    std::string id;
    std::string device_id;
    int64_t generation = 0;
    std::string mode;
    std::string metadata;  // as sent
    std::string audio;     // audio jobs only
    std::string file_name;
    JobScript script;
    size_t answered = 0;  // steps used so far
    std::string state;
    size_t polls = 0;
    std::vector<int64_t> acks;
};

struct CommandJobState {
    std::vector<JobScript> queued;
    std::vector<CommandJob> jobs;  // every job request, in order (one entry per generation)
};

// Steps: shorthands for the usual sequences.
JobScript job_completed(Json result);
JobScript job_after_polls(int polls, Json result);  // "queued" at first, completed at poll n
JobScript job_failing(int status, std::string detail);  // the job request fails

void queue_command_job(FakeServer& server, JobScript script);
// The latest job of a command id (the highest generation), if any.
std::optional<CommandJob> command_job(FakeServer& server, const std::string& id);
std::vector<CommandJob> command_jobs(FakeServer& server);

void install_command_jobs(FakeServer& server);
// JSON form of a script for the control API: {"steps": [{state, status, detail, delayMs,
// rawBody}], "result": ...}; nullopt when it is not one.
std::optional<JobScript> job_script_from_json(const Json& value);
Json command_job_json(const CommandJob& job);

}  // namespace kesa::test
