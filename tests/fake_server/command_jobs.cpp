/*
 * Keeps the fake server's command jobs in a list that only grows, and plays one script step for
 * each accepted job request or poll. A job request has its metadata checked, takes the first
 * queued script and is appended as a new entry; from there it shares answer_step with the polls,
 * which advances the job and builds the reply. Lookups run from the newest entry back, so a
 * repeated request hides the earlier one. Jobs and scripts are touched only under the server's
 * state mutex, which is released before a step's delay is waited out.
 */
#include "fake_server/command_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_server/multipart.hpp"
#include "fake_server/server_api.hpp"

namespace kesa::test {

namespace {

constexpr const char* kMetadataKeys[] = {"capturedAt", "context",    "generation", "locale",
                                         "mode",       "transcript", "zone"};

// The metadata as a client must send it, or the reason it is refused.
std::optional<std::string> metadata_fault(const Json& m, bool audio) {
    if (!m.is_object() || m.size() != std::size(kMetadataKeys))
        return "invalid_metadata";
    // With the size already equal, finding each known key also rules out extra ones: six known
    // keys and one unknown pass the size test but fail here.
    for (const char* key : kMetadataKeys) {
        if (!m.contains(key))
            return "invalid_metadata";
    }
    // The keys must be known to exist by now, because operator[] on a const object is undefined
    // for a missing key. Generations start at 1.
    if (!m["capturedAt"].is_string() || !m["context"].is_object() ||
        !m["generation"].is_number_integer() || m["generation"].get<int64_t>() < 1 ||
        !m["locale"].is_string() || !m["mode"].is_string() || !m["transcript"].is_string() ||
        !m["zone"].is_string())
        return "invalid_metadata";
    const std::string mode = m["mode"].get<std::string>();
    // A text job may only be COMMAND; VOICE_NOTE is accepted with audio alone.
    if (mode != "COMMAND" && !(audio && mode == "VOICE_NOTE"))
        return "invalid_mode";
    return std::nullopt;
}

// Expects metadata that has passed metadata_fault, so that the transcript is there to read.
Json default_result(const Json& metadata) {
    return Json{{"transcript", metadata["transcript"]},
                {"proposal", Json{{"status", "ready"}, {"actions", Json::array()}}}};
}

// The newest entry by arrival, rejected ones included, so callers check the state themselves.
// Another device's job is not found, just like an unknown id. The pointer goes into the jobs
// vector: use it under the state mutex and not after another job is appended.
CommandJob* latest_job(CommandJobState& s, const std::string& id, const std::string& device) {
    for (auto it = s.jobs.rbegin(); it != s.jobs.rend(); ++it) {
        if (it->id == id && it->device_id == device)
            return &*it;
    }
    return nullptr;
}

// The next step of a job and the reply it gives; the caller waits the step's delay unlocked.
std::pair<FakeReply, int> answer_step(CommandJob& job) {
    const auto& steps = job.script.steps;
    // Stays on the last step once the script runs out: with three steps, answers 0, 1, 2, 3 use
    // steps 0, 1, 2, 2. The empty case is taken first because size() - 1 would wrap around.
    JobStep step = steps.empty() ? JobStep{} : steps[std::min(job.answered, steps.size() - 1)];
    ++job.answered;
    // A raw body goes out with the step's status and leaves the job's state as it was, but it
    // still uses up the step.
    if (step.raw_body) {
        return {FakeReply::json(step.status, *step.raw_body), step.delay_ms};
    }
    if (step.status < 200 || step.status > 299) {
        // A count of 1 means this step answers the job request itself, so the job was never taken
        // on: later polls and acknowledgements get 404. A failing poll keeps the state, and the
        // client can poll again.
        if (job.answered == 1)
            job.state = "rejected";
        return {FakeReply::error(step.status, step.detail.empty() ? "request_failed" : step.detail),
                step.delay_ms};
    }
    job.state = step.state;
    Json body{{"id", job.id}, {"generation", job.generation}, {"state", step.state}};
    // create_job fills in a missing result before the first step is played, so there is one to
    // dereference.
    if (step.state == "completed")
        body["result"] = *job.script.result;
    return {FakeReply::json(200, body), step.delay_ms};
}

// Call this with the state mutex released, or the delay would hold up every other request that
// needs it.
FakeReply after(std::pair<FakeReply, int> answer) {
    if (answer.second > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.second));
    return std::move(answer.first);
}

FakeReply create_job(FakeServer& server, const FakeRequest& r, const std::string& device,
                     std::string metadata_text, std::string audio, std::string file_name,
                     bool is_audio) {
    // Text that doesn't parse becomes null, which metadata_fault refuses as invalid_metadata.
    Json metadata = parse_json(metadata_text).value_or(Json());
    if (auto fault = metadata_fault(metadata, is_audio))
        return FakeReply::error(400, *fault);
    std::pair<FakeReply, int> answer;
    {
        std::lock_guard lock(server.state_mutex());
        auto& s = server.state().commands;
        const std::string id = r.captures.at(0);
        const int64_t generation = metadata["generation"].get<int64_t>();
        // An equal generation is accepted and appended again: after generation 5, a 4 gets 409
        // while 5 and 6 pass. A rejected job sets no such limit.
        if (auto* previous = latest_job(s, id, device);
            previous && previous->state != "rejected" && previous->generation > generation)
            return FakeReply::error(409, "stale_generation");
        CommandJob job;
        job.id = id;
        job.device_id = device;
        job.generation = generation;
        job.mode = metadata["mode"].get<std::string>();
        job.metadata = std::move(metadata_text);
        job.audio = std::move(audio);
        job.file_name = std::move(file_name);
        // Reached only by accepted requests, so one refused for its metadata or generation leaves
        // the script for the next.
        if (!s.queued.empty()) {
            job.script = std::move(s.queued.front());
            s.queued.erase(s.queued.begin());
        }
        if (!job.script.result)
            job.script.result = default_result(metadata);
        // Stored before its first step is played, so that the new state and step count land on the
        // kept entry and not on a local copy.
        s.jobs.push_back(std::move(job));
        answer = answer_step(s.jobs.back());
    }
    return after(std::move(answer));
}

}  // namespace

JobScript job_completed(Json result) {
    return JobScript{{JobStep{}}, std::move(result)};
}

// With polls at 2 the steps are queued, queued, completed: the first answers the job request, the
// second poll 1 and the third poll 2. With 0 the job request itself reports completion.
JobScript job_after_polls(int polls, Json result) {
    JobScript script;
    JobStep queued;
    queued.state = "queued";
    for (int i = 0; i < polls; ++i) script.steps.push_back(queued);
    script.steps.push_back(JobStep{});
    script.result = std::move(result);
    return script;
}

// The status should lie outside 200 to 299, as any other would complete the job. Polls after the
// failure get 404 and don't replay the step.
JobScript job_failing(int status, std::string detail) {
    JobStep step;
    step.status = status;
    step.detail = std::move(detail);
    return JobScript{{std::move(step)}, std::nullopt};
}

// A script is not tied to a command id: the next accepted job request takes the front one,
// whichever device sends it.
void queue_command_job(FakeServer& server, JobScript script) {
    std::lock_guard lock(server.state_mutex());
    server.state().commands.queued.push_back(std::move(script));
}

// Looks at the id alone, whatever the device, and returns a copy because the lock ends with the
// call.
std::optional<CommandJob> command_job(FakeServer& server, const std::string& id) {
    std::lock_guard lock(server.state_mutex());
    auto& jobs = server.state().commands.jobs;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        if (it->id == id)
            return *it;
    }
    return std::nullopt;
}

std::vector<CommandJob> command_jobs(FakeServer& server) {
    std::lock_guard lock(server.state_mutex());
    return server.state().commands.jobs;
}

// Missing keys take the defaults of JobStep, so {} is a valid script without steps, whose job
// completes at once.
std::optional<JobScript> job_script_from_json(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    JobScript script;
    if (auto it = value.find("steps"); it != value.end()) {
        if (!it->is_array())
            return std::nullopt;
        for (const auto& s : *it) {
            if (!s.is_object())
                return std::nullopt;
            JobStep step;
            step.state = s.value("state", std::string("completed"));
            step.status = s.value("status", 200);
            step.detail = s.value("detail", std::string());
            step.delay_ms = s.value("delayMs", 0);
            // Presence is what counts: a rawBody of null is a body to send, not a missing one.
            if (s.contains("rawBody"))
                step.raw_body = s["rawBody"];
            script.steps.push_back(std::move(step));
        }
    }
    if (value.contains("result"))
        script.result = value["result"];
    return script;
}

Json command_job_json(const CommandJob& job) {
    // Started as an array so that a job without acknowledgements shows [] and not null.
    Json acks = Json::array();
    for (auto a : job.acks) acks.push_back(a);
    return Json{{"id", job.id},
                {"generation", job.generation},
                {"mode", job.mode},
                {"metadata", job.metadata},
                {"fileName", job.file_name},
                {"audioBytes", job.audio.size()},
                {"state", job.state},
                {"polls", job.polls},
                {"acks", acks}};
}

// The handlers check the token first, then the form of the request, then the job, so a bad token
// gets 401 whatever else is wrong.
void install_command_jobs(FakeServer& server) {
    FakeServer* srv = &server;
    server.route("PUT", "/v1/commands/([^/]+)", [srv](const FakeRequest& r) {
        auto device = srv->authenticate(r);
        if (!device)
            return FakeReply::error(401, "invalid_token");
        // A substring search, so that "application/json; charset=utf-8" passes too.
        if (r.header("Content-Type").find("application/json") == std::string::npos)
            return FakeReply::error(415, "unsupported_media_type");
        return create_job(*srv, r, device->device_id, r.body, "", "", false);
    });
    server.route("POST", "/v1/commands/([^/]+)/audio", [srv](const FakeRequest& r) {
        auto device = srv->authenticate(r);
        if (!device)
            return FakeReply::error(401, "invalid_token");
        auto boundary = multipart_boundary(r.header("Content-Type"));
        auto parts = boundary ? parse_multipart(r.body, *boundary) : std::nullopt;
        // The order of the parts matters: metadata first, then audio. A missing boundary ends here
        // as well.
        if (!parts || parts->size() != 2 || (*parts)[0].name != "metadata" ||
            (*parts)[1].name != "audio")
            return FakeReply::error(400, "invalid_multipart");
        if ((*parts)[1].content_type.value_or("") != "audio/wav" || !(*parts)[1].file_name)
            return FakeReply::error(400, "invalid_audio_part");
        {
            // The lock has its own scope because create_job takes the same mutex. The upload is
            // recorded before the metadata is checked, so refused ones are listed too.
            std::lock_guard lock(srv->state_mutex());
            srv->state().audio_uploads.push_back(
                {r.captures.at(0), (*parts)[0].data, (*parts)[1].file_name.value_or(""),
                 (*parts)[1].content_type.value_or(""), (*parts)[1].data});
        }
        return create_job(*srv, r, device->device_id, (*parts)[0].data, (*parts)[1].data,
                          *(*parts)[1].file_name, true);
    });
    server.route("GET", "/v1/commands/([^/]+)", [srv](const FakeRequest& r) {
        auto device = srv->authenticate(r);
        if (!device)
            return FakeReply::error(401, "invalid_token");
        std::pair<FakeReply, int> answer;
        {
            std::lock_guard lock(srv->state_mutex());
            auto* job = latest_job(srv->state().commands, r.captures.at(0), device->device_id);
            if (!job || job->state == "rejected")
                return FakeReply::error(404, "unknown_command");
            // Counts only polls that reach a job, while answered also includes the job request.
            ++job->polls;
            answer = answer_step(*job);
        }
        return after(std::move(answer));
    });
    server.route("POST", "/v1/commands/([^/]+)/ack", [srv](const FakeRequest& r) {
        auto device = srv->authenticate(r);
        if (!device)
            return FakeReply::error(401, "invalid_token");
        Json body = r.json();
        if (!body.is_object() || body.size() != 1 || !body.contains("generation") ||
            !body["generation"].is_number_integer())
            return FakeReply::error(400, "invalid_body");
        std::lock_guard lock(srv->state_mutex());
        auto* job = latest_job(srv->state().commands, r.captures.at(0), device->device_id);
        if (!job || job->state == "rejected")
            return FakeReply::error(404, "unknown_command");
        // Compared before the state, so acknowledging generation 1 while 2 is still running
        // reports the mismatch.
        if (job->generation != body["generation"].get<int64_t>())
            return FakeReply::error(409, "generation_mismatch");
        if (job->state != "completed")
            return FakeReply::error(409, "not_completed");
        // Acknowledging twice succeeds twice and adds two entries, which lets a test see a
        // repeated acknowledgement.
        job->acks.push_back(job->generation);
        return FakeReply::empty(204);
    });
}

}  // namespace kesa::test
