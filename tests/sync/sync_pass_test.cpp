// The sync pass against the fake server: device registration, push cycles with accepted
// changes and conflicts, blob uploads and their failures, orphaned blobs, and the statuses a
// full run publishes.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "net/net_fixture.hpp"
#include "store/settings.hpp"
#include "sync/blob_uploads.hpp"
#include "sync/kept_items.hpp"
#include "sync/push_cycles.hpp"
#include "sync/sync_loop.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_run.hpp"
#include "sync_server_fixture.hpp"
#include "util/files.hpp"
#include "util/hashing.hpp"

namespace kesa::test {
namespace {

using sync::SyncPhase;

template <class T>
std::string outcome(const net::ApiResult<T>& r) {
    return r ? "ok" : net::format_api_error(r.error());
}

TEST_F(SyncServerTest, ARunPushesTheLibraryOnceAndRecordsWhatWasAccepted) {
    note("n1");
    note("n2");
    sql("INSERT INTO folders(id,name,revision,updated_at) VALUES('f1','Work',1,1)");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");

    const auto log = net.server.sync_log(account_id);
    EXPECT_EQ(log.size(), 3u)
        << "two notes and a folder; preferences never changed here are not pushed";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 3);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "3")
        << "the device's own accepted changes follow the cursor without a gap";
    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(phases(), (std::vector<std::string>{"syncing", "syncing", "synced"}));
    EXPECT_EQ(statuses()[1].pending_count, 3u);
    EXPECT_EQ(statuses().back().active_origin, net.server.origin());

    net.server.clear_requests();
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 0u) << "nothing is pending any more";
    EXPECT_EQ(net.server.count("PUT", "/v1/accounts/device"), 0u) << "registered once a process";
}

// What the server accepted of a pushed note is what both sides agree on: renamed here and pinned
// on another device after that push, the note keeps both changes and no copy is made.
TEST_F(SyncServerTest, APushedNoteIsTheBaseOfTheNextMerge) {
    note("n1", "; INSERT INTO note_text(note_id,body) VALUES('n1','line')");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    auto theirs = net.server.sync_item(account_id, "note", "n1");
    ASSERT_TRUE(theirs);
    (*theirs)["baseRevision"] = (*theirs)["revision"];
    (*theirs)["revision"] = (*theirs)["revision"].get<int64_t>() + 1;
    (*theirs)["updatedAt"] = 50;
    (*theirs)["payload"]["pinned"] = true;
    theirs->erase("payloadHash");
    net.server.put_sync_item(account_id, *theirs, "phone");
    sql("UPDATE notes SET title='mine', revision=revision+1, updated_at=40 WHERE id='n1'");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_EQ(scalar("SELECT title||'|'||pinned FROM notes WHERE id='n1'"), "mine|1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1) << "no conflict copy";
}

TEST_F(SyncServerTest, DeviceRegistrationUsesTheTrimmedNameAndRunsAgainOnAChange) {
    settings.device_name = "   ";
    sync::register_device(*engine, settings);
    EXPECT_EQ(net.server.device(settings.device_id)->name, "Linux PC");
    EXPECT_EQ(net.server.device(settings.device_id)->platform, "linux");
    sync::register_device(*engine, settings);
    EXPECT_EQ(net.server.count("PUT", "/v1/accounts/device"), 1u);
    settings.device_name = " Desk ";
    sync::register_device(*engine, settings);
    EXPECT_EQ(net.server.device(settings.device_id)->name, "Desk");
    EXPECT_EQ(engine->registration_cache,
              net.server.origin() + "|" + settings.device_id + "| Desk ");
}

TEST_F(SyncServerTest, TheCursorMovesOnlyOverAnUnbrokenRunOfOwnAcceptedChanges) {
    struct Case {
        const char* name;
        std::string stored;  // "" for no row
        Json accepted;
        std::string expected;
    } cases[] = {
        {"in any order", "10", Json::array({{{"seq", 11}}, {{"seq", 13}}, {{"seq", 12}}}), "12"},
        {"a gap first", "10", Json::array({{{"seq", 12}}, {{"seq", 13}}}), "10"},
        {"nothing accepted", "", Json::array(), "0"},
        {"not a number", "7", Json::array({{{"seq", "8"}}, {{"seq", 8.0}}}), "7"},
        // One past the largest cursor would overflow into the smallest seq.
        {"the largest cursor", "9223372036854775807",
         Json::array({{{"seq", std::numeric_limits<int64_t>::min()}}, {{"seq", 1}}}),
         "9223372036854775807"},
    };
    note("n1");
    for (const auto& c : cases) {
        sql("DELETE FROM sync_meta");
        sql("DELETE FROM sync_state");
        // The answers name no change: n1 is left unanswered, which the next case forgets.
        sync::forget_refusals(*engine);
        if (!c.stored.empty())
            sql("INSERT INTO sync_meta VALUES('cursor','" + c.stored + "')");
        net.server.clear_scripts();
        net.server.script("POST", "/v1/sync/push",
                          {.reply = FakeReply::json(200, Json{{"accepted", c.accepted}})});
        ASSERT_EQ(outcome(sync::push_cycles(*engine, settings, {})), "ok") << c.name;
        EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), c.expected) << c.name;
    }
}

TEST_F(SyncServerTest, AcceptedEntriesWriteSyncStateOnlyForChangesOfTheirChunk) {
    note("n1");
    net.server.script(
        "POST", "/v1/sync/push",
        {.reply = FakeReply::json(
             200, Json{{"accepted", Json::array({
                                        {{"entityType", "note"}, {"entityId", "n1"}, {"seq", 1}},
                                        {{"entityType", "note"},
                                         {"entityId", "elsewhere"},
                                         {"revision", 4},
                                         {"seq", 2}},
                                    })}})});
    ASSERT_EQ(outcome(sync::push_cycles(*engine, settings, {})), "ok");
    EXPECT_EQ(scalar("SELECT server_revision FROM sync_state WHERE entity_id='n1'"), "1")
        << "no revision reads as 1";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state WHERE entity_id='elsewhere'"), 0);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "2");
}

TEST_F(SyncServerTest, ConflictsInEveryAnswerEndAfterTheThirdCycle) {
    note("n1");
    net.server.script(
        "POST", "/v1/sync/push",
        {.reply = FakeReply::json(
             200, Json{{"accepted", Json::array()}, {"conflicts", Json::array({{{"x", 1}}})}}),
         .times = -1});
    ASSERT_EQ(outcome(sync::push_cycles(*engine, settings, {})), "ok");
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0) << "nothing was accepted";
}

TEST_F(SyncServerTest, AStaleBaseRevisionIsAConflictThatTheNextCycleResolves) {
    // The server already holds n1 at revision 1, which this library never saw.
    net.server.put_sync_item(account_id,
                             Json{{"entityType", "note"},
                                  {"entityId", "n1"},
                                  {"baseRevision", 0},
                                  {"revision", 1},
                                  {"updatedAt", 1},
                                  {"deletedAt", nullptr},
                                  {"payload", {{"id", "n1"}, {"title", "theirs"}}}},
                             "other-device");
    note("n1");
    sql("INSERT INTO sync_meta VALUES('cursor','1')");
    ASSERT_EQ(outcome(sync::push_cycles(*engine, settings, {})), "ok");
    const auto pushes = net.server.count("POST", "/v1/sync/push");
    EXPECT_GE(pushes, 2u) << "a conflict asks for another cycle";
    EXPECT_LE(pushes, 3u);
}

TEST_F(SyncServerTest, AnUploadRefusedFor413IsShownAfterTheOtherChangesArePushed) {
    note("n1");
    note("n2");
    write_file("audio/a1.wav", std::string(2000, 'a'));
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) "
        "VALUES('a1','n1','audio/a1.wav',1)");
    net.server.set_blob_limit(100);
    auto result = sync::run_sync_now(*engine);
    EXPECT_EQ(outcome(result), "server returned 413: sync_storage_limit");
    const auto log = net.server.sync_log(account_id);
    EXPECT_EQ(log.size(), 2u) << "the two notes; the attachment waits for its audio";
    const auto last = statuses().back();
    EXPECT_EQ(sync::sync_phase_text(last.phase), "error");
    EXPECT_EQ(last.error, "server returned 413: sync_storage_limit");
    EXPECT_EQ(last.pending_count, 2u);
}

TEST_F(SyncServerTest, BlobChecksAnswered401TwiceOr403EndThePass) {
    struct Case {
        const char* name;
        int status;
        int times;
        size_t heads;
        std::string expected;
        std::string phase;
    } cases[] = {
        {"401 twice", 401, 2, 2, "server returned 401: blob_head_failed", "auth_required"},
        {"403", 403, 1, 1, "server returned 403: blob_head_failed", "auth_required"},
        {"500 is counted", 500, 1, 1, "server returned 500: blob_head_failed", "error"},
    };
    note("n1");
    write_file("audio/a1.wav", "RIFF-audio");
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) "
        "VALUES('a1','n1','audio/a1.wav',1)");
    const std::string sha = sha256_hex("RIFF-audio");
    for (const auto& c : cases) {
        net.server.clear_scripts();
        net.server.clear_requests();
        net.server.script("HEAD", "/v1/sync/blobs/.*",
                          {.reply = FakeReply::error(c.status, "expired"), .times = c.times});
        auto result = sync::run_sync_now(*engine);
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        EXPECT_EQ(net.server.count("HEAD", "/v1/sync/blobs/" + sha), c.heads) << c.name;
        EXPECT_EQ(sync::sync_phase_text(statuses().back().phase), c.phase) << c.name;
        if (c.status != 500) {
            EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 0u) << c.name;
        }
    }
}

TEST_F(SyncServerTest, TwoAttachmentsWithTheSameAudioCostOneCheckAndOneUpload) {
    note("n1");
    write_file("audio/a1.wav", "same-audio");
    write_file("audio/a2.wav", "same-audio");
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) VALUES"
        "('a1','n1','audio/a1.wav',1),('a2','n1','audio/a2.wav',1),"
        "('a3','n1','audio/gone.wav',1),('a4','n1','audio/a2.wav',1)");
    sql("UPDATE audio_attachments SET state='recording' WHERE id='a4'");
    write_file("audio/empty.wav", "");
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) "
        "VALUES('a5','n1','audio/empty.wav',1)");
    auto uploads = sync::upload_blobs(*engine, settings);
    ASSERT_TRUE(uploads);
    const std::string sha = sha256_hex("same-audio");
    EXPECT_EQ(uploads->uploaded, sync::UploadedBlobs{sha});
    EXPECT_EQ(uploads->failures, 0u);
    EXPECT_EQ(net.server.count("HEAD", "/v1/sync/blobs/" + sha), 1u);
    EXPECT_EQ(net.server.count("PUT", "/v1/sync/blobs/" + sha), 1u);
    EXPECT_EQ(net.server.count("PUT", "/v1/sync/blobs/" + sha256_hex("")), 0u)
        << "an empty file is no audio";
    EXPECT_EQ(net.server.requests().back().header("Content-Type"), "audio/wav");

    // Known as synced: no request at all.
    sql("INSERT INTO sync_state VALUES('attachment','a1',1,1,'h',1,'" + sha + "')");
    net.server.clear_requests();
    uploads = sync::upload_blobs(*engine, settings);
    EXPECT_EQ(uploads->uploaded, sync::UploadedBlobs{sha});
    EXPECT_TRUE(net.server.requests().empty());
}

TEST_F(SyncServerTest, AnOrphanedBlobIsDeletedOnlyWhenNoLiveAttachmentUsesIt) {
    note("n1");
    write_file("audio/a1.wav", "memo-audio");
    const std::string sha = sha256_hex("memo-audio");
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,audio_sha256) VALUES"
        "('a1','n1','audio/a1.wav',1,'" +
        sha + "')");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    ASSERT_TRUE(net.server.blob(sha));

    // A second memo of the same file, its hash column never filled, keeps the blob alive.
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) VALUES"
        "('a2','n1','audio/a1.wav',1)");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    sql("UPDATE audio_attachments SET deleted_at=5, revision=revision+1 WHERE id='a1'");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_TRUE(net.server.blob(sha)) << "a2 still plays this audio";
    EXPECT_EQ(net.server.count("DELETE", "/v1/sync/blobs/" + sha), 0u);

    sql("UPDATE audio_attachments SET deleted_at=6, revision=revision+1 WHERE id='a2'");
    ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_FALSE(net.server.blob(sha));
}

TEST_F(SyncServerTest, RunStatusesFollowTheSettingsAndTheError) {
    struct Case {
        const char* name;
        std::function<void(store::LocalSettings&)> change;
        std::string phase;
    } cases[] = {
        {"no account", [](auto& s) { s.account_id.clear(); }, "idle"},
        {"signed out, sync off",
         [](auto& s) {
             s.device_id.clear();
             s.sync_enabled = false;
         },
         "idle"},
        {"sync off", [](auto& s) { s.sync_enabled = false; }, "paused"},
        {"no server", [](auto& s) { s.server_url.clear(); }, "idle"},
    };
    for (const auto& c : cases) {
        auto s = settings;
        c.change(s);
        ASSERT_TRUE(store::save_local_settings(*db, s));
        ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok") << c.name;
        EXPECT_EQ(phases().back(), c.phase) << c.name;
        EXPECT_FALSE(statuses().back().active_origin) << c.name;
    }
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    net.server.script("GET", "/v1/sync/changes", {.reply = FakeReply::error(500, "boom")});
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "server returned 500: boom");
    EXPECT_EQ(phases().back(), "error");
    net.server.script("GET", "/v1/sync/changes", {.reply = FakeReply::error(403, "revoked")});
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "server returned 403: revoked");
    EXPECT_EQ(phases().back(), "auth_required");
}

// A memo from another device whose audio could not be fetched is no change of this library:
// the server keeps its size, nothing is pushed for it, and a later pass fetches the audio.
TEST_F(SyncServerTest, AMemoWhoseAudioCouldNotBeFetchedIsNotPushedBack) {
    using Breakage = void (*)(FakeServer&, const std::string& path, const std::string& sha,
                              const std::string& audio);
    const struct {
        const char* name;
        Breakage fault;
    } cases[] = {
        {"absent on the server", [](FakeServer&, auto&, auto&, auto&) {}},
        {"other bytes under its hash",
         [](FakeServer& s, auto&, auto& sha, auto&) { s.put_blob(sha, "not the memo"); }},
        {"connection reset",
         [](FakeServer& s, auto& path, auto& sha, auto& audio) {
             s.put_blob(sha, audio);
             s.script("GET", path,
                      {.fault = Fault::ResetMidBody, .pass_through = true, .times = -1});
         }},
        {"server failure",
         [](FakeServer& s, auto& path, auto& sha, auto& audio) {
             s.put_blob(sha, audio);
             s.script("GET", path, {.reply = FakeReply::error(503, "busy"), .times = -1});
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string note_id = "n" + std::to_string(++round);
        const std::string memo_id = "a" + std::to_string(round);
        const std::string audio = std::string(2500, 'm') + c.name;
        const std::string sha = sha256_hex(audio);
        net.server.put_sync_item(account_id,
                                 Json{{"entityType", "note"},
                                      {"entityId", note_id},
                                      {"baseRevision", 0},
                                      {"updatedAt", 5},
                                      {"deletedAt", nullptr},
                                      {"payload", {{"id", note_id}, {"title", "Memo"}}}},
                                 "other-device");
        net.server.put_sync_item(account_id,
                                 Json{{"entityType", "attachment"},
                                      {"entityId", memo_id},
                                      {"baseRevision", 0},
                                      {"updatedAt", 6},
                                      {"deletedAt", nullptr},
                                      {"payload",
                                       {{"id", memo_id},
                                        {"noteId", note_id},
                                        {"afterBlockId", nullptr},
                                        {"durationMs", 900},
                                        {"waveform", "[]"},
                                        {"state", "ready"},
                                        {"audioSha256", sha},
                                        {"audioMime", "audio/wav"},
                                        {"audioSizeBytes", audio.size()},
                                        {"transcript", nullptr}}}},
                                 "other-device");
        c.fault(net.server, "/v1/sync/blobs/" + sha, sha, audio);
        const auto file = files_dir() / ("audio/" + memo_id + ".wav");

        for (int pass = 1; pass <= 2; ++pass) {
            ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
            EXPECT_FALSE(std::filesystem::exists(file));
            const auto served = net.server.sync_item(account_id, "attachment", memo_id);
            ASSERT_TRUE(served);
            EXPECT_EQ((*served)["originDeviceId"], "other-device") << "pass " << pass;
            EXPECT_EQ((*served)["payload"]["audioSizeBytes"], audio.size()) << "pass " << pass;
        }

        net.server.clear_scripts();
        net.server.put_blob(sha, audio);
        ASSERT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
        EXPECT_EQ(read_file(file).value_or(""), audio) << "fetched by a later pass";
        EXPECT_EQ((*net.server.sync_item(account_id, "attachment", memo_id))["originDeviceId"],
                  "other-device");
    }
}

// A batch of large items is applied once it passes its byte bound, however few items it
// holds: no further page is asked for. The items a batch starts with (a long poll's answer)
// count too.
TEST_F(SyncServerTest, APullBatchStopsGrowingOnceItHoldsTooManyBytes) {
    net.server.script("GET", "/v1/sync/changes",
                      {.reply = FakeReply::json(
                           200, Json{{"items", Json::array()}, {"cursor", 9}, {"hasMore", false}}),
                       .times = -1});
    const Json big = {{"entityType", "note"},
                      {"entityId", "n"},
                      {"payload", {{"body", std::string(4u << 20, 'x')}}}};
    for (const auto& [held, requests] : {std::pair{7, 1u}, std::pair{8, 0u}}) {
        net.server.clear_requests();
        sync::FeedBatch batch{std::vector<Json>(held, big), 8, true};
        ASSERT_EQ(outcome(sync::fetch_pages(*engine, settings, batch)), "ok");
        EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), requests)
            << held << " items of 4 MiB held";
        EXPECT_EQ(batch.more, requests == 0) << held;
    }
}

TEST_F(SyncServerTest, AFailedBindingResetEndsTheRunBeforeAnyPullOrPush) {
    // The library was synced with another account up to position 3; this account has three
    // items of its own, and a local note is waiting to be pushed.
    for (const char* id : {"o1", "o2", "o3"})
        net.server.put_sync_item(account_id, other_note(id), "other-device");
    sql("INSERT INTO sync_meta VALUES('account_binding','" + settings.server_url +
        "|old-account'),('cursor','3')");
    sql("INSERT INTO sync_state VALUES('note','old',3,3,'h',1,NULL)");
    note("n1");
    sql("CREATE TRIGGER keep_state BEFORE DELETE ON sync_state "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    net.server.clear_requests();

    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "disk I/O error");
    EXPECT_EQ(phases(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(statuses().back().error, "disk I/O error");
    EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), 0u);
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 0u);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='account_binding'"),
              settings.server_url + "|old-account");
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "3");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id LIKE 'o%'"), 0);

    // The loop backs off as after any failed run, and polls nothing meanwhile.
    struct OneWait final : sync::SyncLoopClock {
        std::stop_source& stop;
        std::vector<long> waits;
        explicit OneWait(std::stop_source& s) : stop(s) {}
        bool wait(WakeSignal&, std::chrono::milliseconds d, std::stop_token) override {
            waits.push_back(d.count());
            stop.request_stop();
            return false;
        }
        void sleep(std::chrono::milliseconds, std::stop_token) override { stop.request_stop(); }
        std::chrono::steady_clock::time_point now() override { return {}; }
    };
    std::stop_source stop;
    OneWait clock(stop);
    auto looping = sync::new_sync_engine(db, net.client, nullptr, [&](sync::SyncStatus s) {
        if (s.phase == SyncPhase::Synced)
            stop.request_stop();
    });
    sync::run_sync_loop(*looping, stop.get_token(), clock);
    EXPECT_EQ(clock.waits, (std::vector<long>{1000}));
    EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), 0u);
}

TEST_F(SyncServerTest, APullWhoseCursorStandsStillStopsPaging) {
    net.server.script("GET", "/v1/sync/changes",
                      {.reply = FakeReply::json(
                           200, Json{{"items", Json::array()}, {"cursor", 3}, {"hasMore", true}}),
                       .times = -1});
    sql("INSERT INTO sync_meta VALUES('cursor','3')");
    EXPECT_EQ(outcome(sync::pull_changes(*engine, settings)), "ok");
    EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), 1u);
}

// A feed that promises more while its cursor stands still, goes back or swings between two
// values would be asked for pages for ever: a batch ends at the first page whose cursor does not
// move past the highest the batch has been at. The first cursor below the one asked with starts
// the pull again from 0; a second one ends the batch there. The feed serves the scripted
// cursors, then ends itself, so that a regression fails instead of hanging.
TEST_F(SyncServerTest, APageWhoseCursorDoesNotMovePastTheBatchsHighestEndsTheBatch) {
    const struct {
        const char* name;
        int64_t stored;
        std::vector<int64_t> cursors;
        size_t requests;
        const char* cursor_after;
    } cases[] = {
        {"swings", 0, {1, 2, 1, 2, 1, 2}, 5, "1"},
        {"goes back", 5, {4, 3, 2, 1}, 3, "2"},
        {"goes back after moving on", 0, {3, 7, 5, 6, 8}, 6, "8"},
        {"stands still", 3, {3, 3, 3}, 1, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = std::make_shared<std::atomic<size_t>>(0);
        net.server.route(
            "GET", "/v1/sync/changes", [served, cursors = c.cursors](const FakeRequest& r) {
                const size_t i = (*served)++;
                if (i >= cursors.size())
                    return FakeReply::json(
                        200, Json{{"items", Json::array()},
                                  {"cursor", std::stoll(r.param("since").value_or("0"))},
                                  {"hasMore", false}});
                return FakeReply::json(
                    200, Json{{"items", Json::array()}, {"cursor", cursors[i]}, {"hasMore", true}});
            });
        sql("INSERT OR REPLACE INTO sync_meta VALUES('cursor','" + std::to_string(c.stored) + "')");
        net.server.clear_requests();
        EXPECT_EQ(outcome(sync::pull_changes(*engine, settings)), "ok");
        EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), c.requests);
        EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), c.cursor_after);
    }
}

// A feed that moves on with every page and always promises more: the pass asks for its bound
// of pages, keeps what they brought and goes on to push; the next pass asks on from there.
TEST_F(SyncServerTest, APassAsksForAtMostItsBoundOfPages) {
    const int64_t bound = static_cast<int64_t>(sync::kFeedPassPages);
    net.server.route("GET", "/v1/sync/changes", [bound](const FakeRequest& r) {
        const int64_t since = std::stoll(r.param("since").value_or("0"));
        // Ends by itself well past the bound.
        return FakeReply::json(200, Json{{"items", Json::array()},
                                         {"cursor", since + 1},
                                         {"hasMore", since + 1 < 2 * bound}});
    });
    note("n1");
    // However long the pages take here, the pull's time bound does not come first.
    engine->pull_clock = [] { return std::chrono::steady_clock::time_point{}; };
    net.server.clear_requests();
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), sync::kFeedPassPages);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), std::to_string(bound));
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 1u) << "the pass went on";
    EXPECT_EQ(phases().back(), "synced");
}

// An endless feed of empty pages that always promises more. Each page moves the pull's clock
// by `page_ms` and is counted; `on_page` runs with the page's number (from 1) before it is
// answered.
void serve_endless_feed(FakeServer& server, sync::SyncEngine& engine, int64_t page_ms,
                        std::function<void(int)> on_page) {
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    engine.pull_clock = [clock] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->load()));
    };
    auto pages = std::make_shared<std::atomic<int>>(0);
    server.route("GET", "/v1/sync/changes", [=](const FakeRequest& r) {
        *clock += page_ms;
        on_page(++*pages);
        const int64_t since = std::stoll(r.param("since").value_or("0"));
        return FakeReply::json(
            200, Json{{"items", Json::array()}, {"cursor", since + 1}, {"hasMore", true}});
    });
}

// A slow feed that never ends holds the pass for its 60 s of pulling, not for its bound of
// pages: 200 pages of 300 ms. What came is kept, and a note saved 30 s in goes out with the
// pass.
TEST_F(SyncServerTest, APullEndsAtItsTimeBoundAndPushesWhatWasSavedMeanwhile) {
    serve_endless_feed(net.server, *engine, 300, [this](int page) {
        if (page == 100)
            note("n1");
    });
    net.server.clear_requests();
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), 200u);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"), "200");
    EXPECT_TRUE(net.server.sync_item(account_id, "note", "n1"));
    EXPECT_EQ(phases().back(), "synced");
}

// Switching sync off, or signing out, while a pull runs ends it at the next page: nothing is
// pushed, and the run ends showing what the settings now say.
TEST_F(SyncServerTest, SwitchingSyncOffOrSigningOutEndsThePullAtTheNextPage) {
    const struct {
        const char* name;
        std::function<void(store::LocalSettings&)> change;
        const char* phase;
    } cases[] = {
        {"sync switched off", [](store::LocalSettings& s) { s.sync_enabled = false; }, "paused"},
        {"signed out", [](store::LocalSettings& s) { s.device_id.clear(); }, "idle"},
    };
    note("n1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store::save_local_settings(*db, settings));
        serve_endless_feed(net.server, *engine, 300, [&](int page) {
            if (page != 10)
                return;
            store::LocalSettings changed = settings;
            c.change(changed);
            ASSERT_TRUE(store::save_local_settings(*db, changed));
        });
        net.server.clear_requests();
        EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
        EXPECT_EQ(net.server.count("GET", "/v1/sync/changes"), 10u);
        EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 0u);
        EXPECT_EQ(phases().back(), c.phase);
    }
}

// A library whose cursor is past the server's head (a server restored from an older state, or
// a feed that once ran ahead) would never see what the server writes from then on: asked from
// there, the server answers with its head, and the pull starts again from the beginning. What
// the library has already is not applied again.
TEST_F(SyncServerTest, ACursorPastTheServersHeadStartsThePullAgainFromTheBeginning) {
    net.server.set_feed_reports_head(true);
    ASSERT_TRUE(sync::check_account_binding(*db, settings.server_url, settings.account_id));
    int n = 0;
    for (int64_t ahead : {1, 5093}) {
        SCOPED_TRACE(ahead);
        const std::string id = "o" + std::to_string(++n);
        net.server.put_sync_item(account_id, other_note(id), "other-device");
        const int64_t head = net.server.sync_head(account_id);
        const int64_t stored = head + ahead;
        sql("INSERT OR REPLACE INTO sync_meta VALUES('cursor','" + std::to_string(stored) + "')");
        reports.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id='" + id + "'"), 1);
        EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"),
                  std::to_string(net.server.sync_head(account_id)));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].changed_notes, std::vector<std::string>{id})
            << "the notes pulled before are not written again";
        EXPECT_NE(log.find("Kesa sync: the change feed answered cursor " + std::to_string(head) +
                           " when asked from " + std::to_string(stored) +
                           "; pulling again from the start"),
                  std::string::npos)
            << log;
    }
}

// A cursor below 0 is no position in any feed: the server refuses to be asked from one. Neither
// a page that answers with one nor a stored one (left by an earlier version) may stop sync: each
// pass succeeds, nothing below 0 is stored, and another device's note arrives.
TEST_F(SyncServerTest, ACursorBelowZeroIsNeverStoredAndTheDeviceCatchesUp) {
    const struct {
        const char* name;
        const char* stored;  // nullptr: as the binding left it
        bool page_with_item;
        bool scripted;
    } cases[] = {
        {"an empty page with cursor -3", nullptr, false, true},
        {"a page with an item and cursor -3", nullptr, true, true},
        {"a stored cursor -3", "-3", false, false},
    };
    ASSERT_TRUE(sync::check_account_binding(*db, settings.server_url, settings.account_id));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "neg" + std::to_string(++n);
        net.server.put_sync_item(account_id, other_note(id), "other-device");
        if (c.stored)
            sql(std::string("INSERT OR REPLACE INTO sync_meta VALUES('cursor','") + c.stored +
                "')");
        net.server.clear_scripts();
        if (c.scripted) {
            Json items = Json::array();
            if (c.page_with_item)
                items.push_back(net.server.sync_log(account_id).back());
            net.server.script(
                "GET", "/v1/sync/changes",
                {.reply = FakeReply::json(
                     200, Json{{"items", items}, {"cursor", -3}, {"hasMore", false}})});
        }
        for (int pass = 1; pass <= 2; ++pass) {
            EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok") << "pass " << pass;
            EXPECT_EQ(phases().back(), "synced") << "pass " << pass;
            const std::string cursor = scalar("SELECT value FROM sync_meta WHERE key='cursor'");
            EXPECT_FALSE(cursor.starts_with('-')) << "pass " << pass << ": " << cursor;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id='" + id + "'"), 1);
        EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"),
                  std::to_string(net.server.sync_head(account_id)));
    }
}

// A change the server refuses for good (it takes ids of at most 200 characters) refuses the
// whole push it is in. It must not hold back the others: they reach the server, the run ends
// "synced" with the refused note named and kept here, and a note saved afterwards goes out with
// the next pass, which does not offer the refused note again.
TEST_F(SyncServerTest, AChangeTheServerRefusesForGoodDoesNotHoldBackTheOthers) {
    const std::string long_id(201, 'x');
    note("n1");
    sql("INSERT INTO notes(id,title,updated_at) VALUES('" + long_id + "','Far too long',1)");
    note("n2");
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_TRUE(net.server.sync_item(account_id, "note", "n1"));
    EXPECT_TRUE(net.server.sync_item(account_id, "note", "n2"));
    const auto refused = statuses().back();
    EXPECT_EQ(sync::sync_phase_text(refused.phase), "synced");
    EXPECT_TRUE(refused.last_synced_at);
    EXPECT_EQ(refused.pending_count, 1u);
    EXPECT_EQ(refused.error,
              "Note \"Far too long\" is kept on this device: the server refused it (server "
              "returned 422: invalid_item: entityId)");

    note("n3");
    net.server.clear_requests();
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_TRUE(net.server.sync_item(account_id, "note", "n3"));
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 1u) << "the refused note stays here";
    EXPECT_EQ(statuses().back().error, refused.error);

    // Changed, it is offered again.
    sql("UPDATE notes SET title='Still too long', revision=revision+1 WHERE id='" + long_id + "'");
    net.server.clear_requests();
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_EQ(net.server.count("POST", "/v1/sync/push"), 1u);
    EXPECT_EQ(statuses().back().error,
              "Note \"Still too long\" is kept on this device: the server refused it (server "
              "returned 422: invalid_item: entityId)");
}

// A voice memo that sync cannot carry (no device downloads more than 20 MiB; a restored backup
// may hold a larger one) or that the server refuses as too large stays on this device: the
// rest of the library syncs, the run ends "synced" naming the memo, and no later pass sends the
// recording again.
TEST_F(SyncServerTest, AVoiceMemoTooLargeToCarryIsKeptHereAndNamed) {
    const struct {
        const char* name;
        size_t bytes;
        bool server_refuses;
        const char* error;
        size_t uploads;
    } cases[] = {
        {"larger than sync carries", 20971521, false,
         "Voice memo in note \"Memo 1\" is kept on this device: its recording is larger than "
         "the 20 MiB that sync carries",
         0},
        {"refused by the server", 3000, true,
         "Voice memo in note \"Memo 2\" is kept on this device: the server takes no recording "
         "this large (413)",
         1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string i = std::to_string(++n);
        sql("INSERT INTO notes(id,title,updated_at) VALUES('m" + i + "','Memo " + i + "',1)");
        write_file("audio/a" + i + ".wav", std::string(c.bytes, 'a' + n));
        sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) VALUES('a" + i +
            "','m" + i + "','audio/a" + i + ".wav',1)");
        note("other" + i);
        net.server.clear_scripts();
        if (c.server_refuses)
            net.server.script("PUT", "/v1/sync/blobs/.*",
                              {.reply = FakeReply::error(413, "blob_too_large"), .times = -1});
        net.server.clear_requests();
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
            const auto last = statuses().back();
            EXPECT_EQ(sync::sync_phase_text(last.phase), "synced");
            EXPECT_TRUE(last.last_synced_at);
            EXPECT_EQ(last.pending_count, 1u);
            EXPECT_EQ(last.error, c.error);
        }
        const std::string sha = sha256_hex(std::string(c.bytes, 'a' + n));
        EXPECT_EQ(net.server.count("PUT", "/v1/sync/blobs/" + sha), c.uploads);
        EXPECT_TRUE(net.server.sync_item(account_id, "note", "m" + i));
        EXPECT_TRUE(net.server.sync_item(account_id, "note", "other" + i));
        EXPECT_FALSE(net.server.sync_item(account_id, "attachment", "a" + i));
        sql("UPDATE audio_attachments SET deleted_at=1 WHERE id='a" + i + "'");
    }
}

// A disk that fills up while pulled changes are written is this library's failure, not the
// network's: the run ends "error" with the database's own text. With room again, the next run
// brings everything.
TEST_F(SyncServerTest, AFullDiskDuringAPullIsTheLibrarysErrorNotOffline) {
    ASSERT_TRUE(sync::check_account_binding(*db, settings.server_url, settings.account_id));
    for (int i = 0; i < 300; ++i)
        net.server.put_sync_item(account_id, other_note("full" + std::to_string(i)), "o");
    sql("PRAGMA max_page_count=" + scalar("PRAGMA page_count"));
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "database or disk is full");
    EXPECT_EQ(phases().back(), "error");
    EXPECT_EQ(statuses().back().error, "database or disk is full");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 0);

    sql("PRAGMA max_page_count=1073741823");
    EXPECT_EQ(outcome(sync::run_sync_now(*engine)), "ok");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id LIKE 'full%'"), 300);
    EXPECT_EQ(scalar("SELECT value FROM sync_meta WHERE key='cursor'"),
              std::to_string(net.server.sync_head(account_id)));
}

// The answer of a trigger that fails (its reply cannot be sent) leaves the triggers that came
// during the run, and every later one, answered.
TEST_F(SyncTest, ATriggerWhoseAnswerFailsLeavesTheOthersAnswered) {
    std::vector<std::string> answered;
    auto failing = [&] {
        answered.push_back("first");
        sync::run_triggered_sync(*engine, [&] { answered.push_back("during"); });
        throw std::runtime_error("the reply could not be sent");
    };
    try {
        sync::run_triggered_sync(*engine, failing);
    } catch (const std::runtime_error&) {
    }
    sync::run_triggered_sync(*engine, [&] { answered.push_back("later"); });
    EXPECT_EQ(answered, (std::vector<std::string>{"first", "during", "later"}));
}

}  // namespace
}  // namespace kesa::test
