// The fake server's sync routes as a client meets them: they stand in for the real server in
// every sync test, so they must be as strict and consistent as one.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_server/server_api.hpp"
#include "net/auth.hpp"
#include "net/blobs.hpp"
#include "net_fixture.hpp"
#include "util/hashing.hpp"

namespace kesa::net {
namespace {

using test::NetFixture;

struct Device {
    std::shared_ptr<ServerClient> client;
    store::LocalSettings settings;
};

// Two devices signed in to the same fake server before a test body runs. Tests use TEST, not
// TEST_F, and build their own SyncRoutes as a local, so each one starts with a sync head of 0.
struct SyncRoutes : NetFixture {
    Device a, b;
    SyncRoutes() {
        // Device a shares the fixture's client, so f.client shows the state that a's requests
        // left.
        a.client = client;
        a.settings.server_url = server.origin();
        a.settings.device_id = sign_in_device(*a.client);
        b.client = make_client(options(server.origin(), ""), "second.key");
        b.settings.server_url = server.origin();
        b.settings.device_id = sign_in_device(*b.client);
    }
    ApiResult<Json> push(Device& d, Json items) {
        return send_authorized(*d.client, d.settings, "POST", "/v1/sync/push",
                               Json{{"items", std::move(items)}}, false);
    }
    ApiResult<Json> changes(Device& d, const std::string& query) {
        return send_authorized(*d.client, d.settings, "GET", "/v1/sync/changes?" + query,
                               std::nullopt, false);
    }
    std::string account() { return server.device(a.settings.device_id)->account_id; }
};

// The base is the server revision the sender last saw, 0 for a new note. The revision field stays
// 3 whatever the base, yet the server counts for itself: base 0 is stored as revision 1, base 1 as
// revision 2.
Json note_item(const std::string& id, int64_t base, const std::string& title) {
    return Json{{"baseRevision", base},
                {"deletedAt", nullptr},
                {"entityId", id},
                {"entityType", "note"},
                {"payload", {{"id", id}, {"title", title}}},
                {"revision", 3},
                {"updatedAt", 1000}};
}

std::string error_text(const ApiResult<Json>& r) {
    return r ? "ok" : format_api_error(r.error());
}

// Here a's notes take seq 1 and 2, both at revision 1. Then b sends n1 on base 1, which matches
// and becomes revision 2 with seq 3, and n2 on base 0, which is behind revision 1 and comes back
// as a conflict.
TEST(SyncRoutes, PushAcceptsInOrderAndConflictsOnAStaleBase) {
    SyncRoutes f;
    auto first = f.push(f.a, Json::array({note_item("n1", 0, "one"), note_item("n2", 0, "two")}));
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(to_json_text((*first)["accepted"]),
              R"([{"entityType":"note","entityId":"n1","revision":1,"seq":1},)"
              R"({"entityType":"note","entityId":"n2","revision":1,"seq":2}])");
    EXPECT_TRUE((*first)["conflicts"].empty());

    // The second device of the account continues the same sequence.
    auto second = f.push(f.b, Json::array({note_item("n1", 1, "b's"), note_item("n2", 0, "x")}));
    // A conflict does not fail the request: the answer lists accepted and refused items side by
    // side, so a caller has to read conflicts even on success.
    ASSERT_TRUE(second);
    ASSERT_EQ((*second)["accepted"].size(), 1u);
    EXPECT_EQ((*second)["accepted"][0]["seq"], 3);
    EXPECT_EQ((*second)["accepted"][0]["revision"], 2);
    ASSERT_EQ((*second)["conflicts"].size(), 1u);
    const Json& server_item = (*second)["conflicts"][0]["serverItem"];
    EXPECT_EQ(server_item["entityId"], "n2");
    EXPECT_EQ(server_item["revision"], 1);
    EXPECT_EQ(server_item["originDeviceId"], f.a.settings.device_id);
    EXPECT_EQ(server_item["payloadHash"], test::FakeServer::sync_payload_hash(
                                              Json{{"id", "n2"}, {"title", "two"}}, std::nullopt));
    // Three and not four: the conflicting item used up no sequence number.
    EXPECT_EQ(f.server.sync_head(f.account()), 3);
}

// Unlike a conflict, one malformed item refuses the valid items beside it too. The last two cases
// put a valid n1 first, so a server that stored items while checking them would move the head to
// 1.
TEST(SyncRoutes, RefusesMalformedPushesWhole) {
    SyncRoutes f;
    Json bad_revision = note_item("n3", 0, "x");
    bad_revision["revision"] = 0;
    Json many = Json::array();
    for (int i = 0; i < 101; ++i) many.push_back(note_item("m" + std::to_string(i), 0, "m"));
    struct Case {
        const char* name;
        Json items;
        std::string expected;
    } cases[] = {
        {"empty", Json::array(), "server returned 422: invalid_item_count"},
        {"over 100", many, "server returned 422: invalid_item_count"},
        {"unknown type", Json::array({note_item("n1", 0, "a"), Json{{"entityType", "memo"}}}),
         "server returned 422: invalid_item: entityType"},
        {"revision below 1", Json::array({note_item("n1", 0, "a"), bad_revision}),
         "server returned 422: invalid_item: revision"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(f.push(f.a, c.items)), c.expected) << c.name;
    EXPECT_EQ(f.server.sync_head(f.account()), 0) << "nothing of a refused push is kept";
}

// The browser tests' other device writes through the control route: like a push, it stores a
// change only on the entity's server revision, so that device cannot overwrite what was pushed
// after it read the note.
TEST(SyncRoutes, TheControlRouteStoresAChangeOnlyOnTheServersRevision) {
    SyncRoutes f;
    test::install_control_api(f.server);
    ASSERT_TRUE(f.push(f.a, Json::array({note_item("n1", 0, "a's")})));
    // Sent without a device's authorization: the body names the account by email and the writing
    // device by id. The email has to belong to a's account, or the lookups through f.account()
    // would miss the notes.
    auto put = [&](const Json& item) {
        return send_json_request(
            *f.client, f.server.origin(), "POST", "/__fake/sync/items",
            Json{{"email", "dev@example.com"}, {"originDeviceId", "phone"}, {"item", item}},
            std::nullopt, false);
    };
    // The item has base 1, which would match the server, until the member is erased. The refusal
    // can then only come from its absence: a missing base is not read as 0.
    Json no_base = note_item("n1", 1, "phone's");
    no_base.erase("baseRevision");
    const std::string conflict = "server returned 409: revision_conflict";
    // The cases share one server, so their order matters. n1 stays at revision 1 through the three
    // refusals and moves to 2 in the fourth case; after that one, a base of 2 would match and be
    // accepted.
    struct Case {
        const char* name;
        Json item;
        std::string expected;
        std::string id;
        int64_t revision;  // the note's on the server afterwards
        std::string title;
    } cases[] = {
        {"a stale base", note_item("n1", 0, "phone's"), conflict, "n1", 1, "a's"},
        {"a base beyond the server's", note_item("n1", 2, "phone's"), conflict, "n1", 1, "a's"},
        {"no base", no_base, "server returned 400: entityType, entityId and baseRevision required",
         "n1", 1, "a's"},
        {"the server's revision", note_item("n1", 1, "phone's"), "ok", "n1", 2, "phone's"},
        {"a new note on base 0", note_item("n2", 0, "new"), "ok", "n2", 1, "new"},
        {"a new note on another base", note_item("n3", 4, "new"), conflict, "n3", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(put(c.item)), c.expected) << c.name;
        // An item that was not stored reads as revision 0 with an empty title, as the refused n3
        // expects.
        auto stored = f.server.sync_item(f.account(), "note", c.id);
        EXPECT_EQ(stored ? (*stored)["revision"].get<int64_t>() : 0, c.revision) << c.name;
        EXPECT_EQ(stored ? (*stored)["payload"]["title"].get<std::string>() : "", c.title)
            << c.name;
    }
    EXPECT_EQ(f.server.sync_item(f.account(), "note", "n1")->value("originDeviceId", ""), "phone");
    // a's push, the accepted change to n1 and the new n2 make three; the four refused writes took
    // no number.
    EXPECT_EQ(f.server.sync_head(f.account()), 3);
}

// The seven items get seq 1 to 7. since is exclusive and the cursor is the seq of the last item
// sent: since=0 with limit 5 gives 1 to 5 and cursor 5, then since=5 gives 6 and 7, with no item
// repeated or skipped.
TEST(SyncRoutes, FeedPagesByCursor) {
    SyncRoutes f;
    for (int i = 0; i < 7; ++i)
        f.server.put_sync_item(f.account(), note_item("p" + std::to_string(i), 0, "p"), "other");
    auto page = f.changes(f.a, "since=0&limit=5");
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["items"].size(), 5u);
    EXPECT_EQ((*page)["cursor"], 5);
    EXPECT_EQ((*page)["hasMore"], true);
    page = f.changes(f.a, "since=5&limit=5");
    EXPECT_EQ((*page)["items"].size(), 2u);
    EXPECT_EQ((*page)["cursor"], 7);
    EXPECT_EQ((*page)["hasMore"], false);
    // Nothing follows 7, so the cursor stays where the client was instead of falling back to 0. A
    // limit of 500 is still taken; 501 is refused below.
    page = f.changes(f.a, "since=7&limit=500");
    EXPECT_TRUE((*page)["items"].empty());
    EXPECT_EQ((*page)["cursor"], 7);
    EXPECT_EQ(error_text(f.changes(f.a, "since=-1")), "server returned 422: invalid_since");
    EXPECT_EQ(error_text(f.changes(f.a, "since=0&limit=501")),
              "server returned 422: invalid_limit");
    EXPECT_EQ(error_text(f.changes(f.a, "since=abc")), "server returned 422: invalid_since");
}

TEST(SyncRoutes, LongPollAnswersAsSoonAsAChangeArrives) {
    SyncRoutes f;
    // The poll blocks, so it needs its own thread. std::launch::async is required: a deferred call
    // would start only at get(), after the push, and find the change already there.
    auto waiting = std::async(std::launch::async, [&] {
        return send_authorized(*f.a.client, f.a.settings, "GET",
                               "/v1/sync/changes?since=0&limit=500&wait=25", std::nullopt, true);
    });
    // Gives the poll time to reach the server and wait there before the push.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.push(f.b, Json::array({note_item("n1", 0, "new")})));
    auto answer = waiting.get();
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ((*answer)["items"].size(), 1u);

    // Caps the 25 seconds the next poll asks for at 100 ms. since=1 is past the only change, so
    // the poll runs out, which is a success with no items and an unchanged cursor.
    f.server.set_long_poll_limit(std::chrono::milliseconds(100));
    auto empty = send_authorized(*f.a.client, f.a.settings, "GET",
                                 "/v1/sync/changes?since=1&limit=500&wait=25", std::nullopt, true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)["items"].empty());
    EXPECT_EQ((*empty)["cursor"], 1);
}

TEST(SyncRoutes, AnInterruptEndsALongPollAtOnce) {
    SyncRoutes f;
    // Declared before the future and so destroyed after it: the future's destructor waits for the
    // thread, which holds a pointer to this object.
    RequestInterrupt interrupt;
    auto waiting = std::async(std::launch::async, [&] {
        return send_authorized(*f.a.client, f.a.settings, "GET",
                               "/v1/sync/changes?since=0&limit=500&wait=25", std::nullopt, true,
                               &interrupt);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    interrupt.interrupt();
    auto answer = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(error_text(answer), "transport error: request interrupted");
    EXPECT_EQ(f.server.count("GET", "/v1/sync/changes"), 1u);
    EXPECT_TRUE(f.client->server_choice()) << "an interrupt says nothing about the server";

    // Already interrupted: nothing is sent.
    EXPECT_EQ(
        error_text(send_authorized(*f.a.client, f.a.settings, "GET", "/v1/sync/changes?since=0",
                                   std::nullopt, true, &interrupt)),
        "transport error: request interrupted");
    // The interrupt stays set after ending one request and fails the next call that is given it,
    // so the count does not move.
    EXPECT_EQ(f.server.count("GET", "/v1/sync/changes"), 1u);
}

TEST(SyncRoutes, DeviceRegistrationAndBlobInUse) {
    SyncRoutes f;
    auto registered = send_authorized(*f.a.client, f.a.settings, "PUT", "/v1/accounts/device",
                                      Json{{"name", "Desk"}, {"platform", "linux"}}, false);
    ASSERT_TRUE(registered) << error_text(registered);
    EXPECT_EQ(f.server.device(f.a.settings.device_id)->name, "Desk");
    EXPECT_EQ(error_text(send_authorized(*f.a.client, f.a.settings, "PUT", "/v1/accounts/device",
                                         Json{{"name", 5}}, false)),
              "server returned 422: invalid_request");

    const std::string sha = sha256_hex("audio");
    f.server.put_blob(sha, "audio");
    Json attachment{{"baseRevision", 0},
                    {"deletedAt", nullptr},
                    {"entityId", "a1"},
                    {"entityType", "attachment"},
                    {"payload", {{"id", "a1"}, {"audioSha256", sha}}},
                    {"revision", 1},
                    {"updatedAt", 5}};
    ASSERT_TRUE(f.push(f.a, Json::array({attachment})));
    auto token = get_access_token(*f.a.client, f.a.settings).value();
    // Success here is no proof of removal: the blob stays on the server as long as the attachment
    // uses it.
    auto in_use = delete_blob(*f.a.client, f.server.origin(), sha, token);
    EXPECT_TRUE(in_use) << "409 counts as done for the client";
    EXPECT_TRUE(f.server.blob(sha)) << "a live attachment still names it";

    // The first push made the attachment revision 1, so its deletion needs base 1. On base 0 it
    // would come back as a conflict inside a successful answer: the assertion on the push would
    // pass and the blob would stay in use.
    attachment["baseRevision"] = 1;
    attachment["deletedAt"] = 9;
    ASSERT_TRUE(f.push(f.a, Json::array({attachment})));
    ASSERT_TRUE(delete_blob(*f.a.client, f.server.origin(), sha, token));
    EXPECT_FALSE(f.server.blob(sha));
}

}  // namespace
}  // namespace kesa::net
