// The built-in server API of FakeServer and the state it keeps. Endpoints:
//   POST /v1/accounts/proof, /signup, /signup/verify, /signup/resend, /signin, /signout,
//   POST /v1/accounts/password-reset/{request,resend,confirm}
//   GET /v1/accounts/me, DELETE /v1/accounts/devices/{id}
//   POST /v1/auth/challenge, /v1/auth/token
//   GET /healthz, GET /updates/{platform}.json
//   HEAD/GET/PUT/DELETE /v1/sync/blobs/{sha256}
//   PUT/GET /v1/commands/{id}, POST /v1/commands/{id}/audio and /ack (command_jobs.hpp; audio
//   uploads are also recorded with their parts)
//   PUT /v1/accounts/device, GET /v1/sync/changes, POST /v1/sync/push (install_sync_api)
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_server/command_jobs.hpp"
#include "fake_server/fake_server.hpp"

namespace kesa::test {

struct FakeServer::State {
    std::map<std::string, Account> accounts;  // by e-mail
    std::map<std::string, Device> devices;    // by id
    struct Proof {
        std::string public_key;
        std::string nonce;
    };
    std::map<std::string, Proof> proofs;  // by proof ticket
    struct Registration {
        std::string email;
        std::string password;
        std::string public_key;
        std::string code;
    };
    std::map<std::string, Registration> registrations;  // by ticket
    struct Reset {
        std::string email;
        std::string code;
    };
    std::map<std::string, Reset> resets;  // by ticket
    struct Challenge {
        std::string device_id;
        std::string nonce;
    };
    std::map<std::string, Challenge> challenges;  // by id
    std::map<std::string, std::string> tokens;    // token -> device id
    std::vector<std::string> issued_tokens;
    Json expires_in = 900;
    Json health = Json{{"ready", true}, {"asr", true}, {"llm", true}, {"sync", true}};
    std::map<std::string, Json> manifests;  // by platform ("linux", "windows")
    std::map<std::string, std::string> blobs;
    size_t blob_limit = 20971520;
    struct AudioUpload {
        std::string command_id;
        std::string metadata;
        std::string file_name;
        std::string content_type;
        std::string audio;
    };
    std::vector<AudioUpload> audio_uploads;
    CommandJobState commands;
    uint64_t counter = 0;

    // One change store per account: the log of accepted items in seq order (seq 1, 2, ...) and
    // the log index of each entity's latest version.
    struct SyncEntry {
        int64_t seq = 0;
        Json item;  // as served: server revision, originDeviceId, payloadHash
    };
    struct SyncStore {
        int64_t seq = 0;
        std::vector<SyncEntry> log;
        std::map<std::pair<std::string, std::string>, size_t> current;
    };
    std::map<std::string, SyncStore> sync;  // by account id
    std::condition_variable sync_changed;   // with the state mutex; long polls wait on it
    std::chrono::milliseconds long_poll_limit{25000};
    bool feed_reports_head = false;
    PushRefusal push_refusal;
    std::set<std::string> refused_notes;
    bool push_takes_nothing = false;
    bool stopping = false;

    std::string next_id(const std::string& prefix) { return prefix + std::to_string(++counter); }
};

void install_server_api(FakeServer& server);
// PUT /v1/accounts/device, GET /v1/sync/changes (since, limit <= 500, wait <= 25 s),
// POST /v1/sync/push, and DELETE /v1/sync/blobs/{sha256} refused with 409 while in use.
void install_sync_api(FakeServer& server);
// Control endpoints under /__fake/ for tests that drive the server from outside the process:
//   POST /__fake/script {method, path, status, body (JSON), delayMs, fault, times, passThrough}
//   GET  /__fake/requests, DELETE /__fake/requests, DELETE /__fake/scripts
//   GET  /__fake/code?ticket=T, PUT /__fake/manifest?platform=P (null:
//        none; the platform defaults to linux), PUT /__fake/health,
//   POST /__fake/accounts {email, password}
//   POST /__fake/command-jobs {steps, result} queues a job script; GET /__fake/command-jobs
//   POST /__fake/sync/items {email, item, originDeviceId}: another device's change, stored
//        only on the entity's server revision (item.baseRevision), else 409 with the serverItem
//   GET  /__fake/sync/items?email=E: the account's change log
void install_control_api(FakeServer& server);

}  // namespace kesa::test
