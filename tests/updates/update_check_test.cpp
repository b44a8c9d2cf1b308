/*
 * Checks how a version text and a server's manifest become the update answer, first without a
 * network and then over HTTP. The table tests call parse_version_triple and build_update_info
 * directly and compare whole results. The later ones run check_updates against a FakeServer, using
 * CheckFixture for the library database and the client; the saved server address has to be set
 * before the check, since it takes part in choosing whom to ask. The expected values rest on the
 * running version 0.9.1, so raising that version means going through the tables again.
 */
#include "updates/update_check.hpp"

#include <gtest/gtest.h>

#include "fake_server/fake_server.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"

namespace kesa::updates {
namespace {

using test::FakeReply;
using test::Scripted;

TEST(UpdateCheck, RunningVersionIsTheProjectVersion) {
    EXPECT_EQ(current_version(), "0.9.1");
}

TEST(UpdateCheck, ReadsVersionTriples) {
    struct Case {
        const char* text;
        VersionTriple triple;
        bool newer;  // than 0.9.1
    };
    // Leading small v's are dropped, a capital V is not, so "V1" is no number and counts as 0. A
    // part that is no number, or exceeds 32 bits as 4294967296 does, becomes 0, and so do missing
    // parts; a leading plus is accepted. A dash suffix is cut from the third part only:
    // "0.9.1-rc.2" gives 0.9.1, but "1.2-beta" gives 1.0.0. The suffix has no part in the
    // comparison, so 0.9.1-beta is not older or newer than 0.9.1.
    const Case cases[] = {
        {"0.9.1", {0, 9, 1}, false},          {"0.10.0", {0, 10, 0}, true},
        {"v0.9.2", {0, 9, 2}, true},          {"vv0.9.2", {0, 9, 2}, true},
        {"0.9.1-beta", {0, 9, 1}, false},     {"0.9.1-rc.2", {0, 9, 1}, false},
        {"0.9.2-beta", {0, 9, 2}, true},      {"1", {1, 0, 0}, true},
        {"V1.0.0", {0, 0, 0}, false},         {"1.2-beta", {1, 0, 0}, true},
        {"1.2.3+build5", {1, 2, 0}, true},    {"+1.2.3", {1, 2, 3}, true},
        {"1.2.3.4", {1, 2, 3}, true},         {"4294967295.0.0", {4294967295u, 0, 0}, true},
        {"4294967296.0.0", {0, 0, 0}, false}, {"", {0, 0, 0}, false},
        {"+.x.9", {0, 0, 9}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version_triple(c.text), c.triple) << c.text;
        // The same text goes through a manifest, so each row also checks the comparison with the
        // running version and not the parser alone.
        auto info = build_update_info(Json{{"versionName", c.text}}, false, "https://s.example");
        EXPECT_EQ(info.update_available, c.newer) << c.text;
    }
}

TEST(UpdateCheck, ChoosesTheBuildAndItsChecksums) {
    // Paths are joined to this with exactly one slash: "portable.zip" gains one and "//x.exe"
    // loses one.
    const std::string base = "https://s.example";
    struct Case {
        const char* name;
        Json manifest;
        bool portable;
        // Compared as text, so the order of the keys counts, and absent values have to appear as
        // null.
        const char* expected;
    };
    // The general sha256 beats installerSha256, but portableSha256 beats both for a portable
    // build. Falling back depends on the key being absent: sha256 of 5 gives null although
    // installerSha256 is there, and sizeBytes of -1 hides the 7. A blank portable path does count
    // as absent, and isPortable stays true even when the installer is offered. A size may reach
    // 18446744073709551615, the largest 64-bit value, and must not lose digits. A manifest that is
    // no object gives an answer without an update, not an error.
    const Case cases[] = {
        {"installer, sha256 wins",
         Json{{"versionName", "1.0.0"},
              {"installerPath", "/downloads/setup.exe"},
              {"sha256", "a"},
              {"installerSha256", "b"},
              {"installerSizeBytes", 5},
              {"releaseNotes", "n"}},
         false,
         R"({"currentVersion":"0.9.1","latestVersion":"1.0.0","updateAvailable":true,"downloadUrl":"https://s.example/downloads/setup.exe","sha256":"a","sizeBytes":5,"releaseNotes":"n","isPortable":false})"},
        {"portable, its own checksum wins",
         Json{{"portablePath", "portable.zip"},
              {"portableSha256", "p"},
              {"sha256", "a"},
              {"sizeBytes", 0}},
         true,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":"https://s.example/portable.zip","sha256":"p","sizeBytes":0,"releaseNotes":null,"isPortable":true})"},
        {"portable with a blank path takes the installer",
         Json{{"portablePath", " \t"},
              {"installerPath", "downloads/setup.exe"},
              {"installerSha256", "b"}},
         true,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":"https://s.example/downloads/setup.exe","sha256":"b","sizeBytes":null,"releaseNotes":null,"isPortable":true})"},
        {"a present key of the wrong type gives null without fallback",
         Json{{"installerPath", "//x.exe"},
              {"sha256", 5},
              {"installerSha256", "b"},
              {"sizeBytes", -1},
              {"installerSizeBytes", 7}},
         false,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":"https://s.example/x.exe","sha256":null,"sizeBytes":null,"releaseNotes":null,"isPortable":false})"},
        {"sizes must be whole and non-negative", Json{{"sizeBytes", 1.5}}, false,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":null,"sha256":null,"sizeBytes":null,"releaseNotes":null,"isPortable":false})"},
        {"string size", Json{{"sizeBytes", "12"}, {"versionName", 2}}, false,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":null,"sha256":null,"sizeBytes":null,"releaseNotes":null,"isPortable":false})"},
        {"largest size", Json{{"sizeBytes", 18446744073709551615ull}}, false,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":null,"sha256":null,"sizeBytes":18446744073709551615,"releaseNotes":null,"isPortable":false})"},
        {"an array", Json::array({1}), true,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":null,"sha256":null,"sizeBytes":null,"releaseNotes":null,"isPortable":true})"},
        {"a string", Json("x"), false,
         R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":null,"sha256":null,"sizeBytes":null,"releaseNotes":null,"isPortable":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            to_json_text(update_info_to_json(build_update_info(c.manifest, c.portable, base))),
            c.expected)
            << c.name;
    }
}

// What check_updates needs: a library database for the saved settings, a server to answer, and a
// client. The folder is declared before the database in it, so it is created first and destroyed
// last.
struct CheckFixture {
    test::TempDir dir;
    test::FakeServer server;
    std::shared_ptr<store::Database> db = store::open_library_database(dir / "data").value();

    // Lets each test choose the origins built into the client, apart from the server address saved
    // in the settings. The client's key file shares the data folder with the database.
    std::shared_ptr<net::ServerClient> client(const std::string& default_origin,
                                              const std::string& dev_origin) {
        net::ServerClientOptions o;
        o.origins = {default_origin, dev_origin, ""};
        return net::build_server_client(dir / "data/device-p256.key", o).value();
    }
    // Loads the settings before saving, so that only the address changes and the other values
    // stay.
    void set_server_url(const std::string& url) {
        auto s = store::load_local_settings(*db).value();
        s.server_url = url;
        ASSERT_TRUE(store::save_local_settings(*db, s));
    }
};

TEST(UpdateCheck, AsksTheSavedServerForItsLinuxBuild) {
    CheckFixture f;
    // This origin differs from the saved one, so the addresses checked below show that the saved
    // server was the one used.
    auto c = f.client("https://downloads.example", "");
    // The slash at the end must not show up twice in the download address expected below.
    f.set_server_url(f.server.origin() + "/");
    f.server.set_manifest(Json{{"versionName", "0.9.2"}, {"installerPath", "/kesa-0.9.2.tar.gz"}});
    // The Windows build has the higher version, so an answer of 0.9.2 shows that the right
    // manifest was read.
    f.server.set_manifest(Json{{"versionName", "0.9.3"}, {"installerPath", "/setup-0.9.3.exe"}},
                          "windows");
    auto info = check_updates(*f.db, *c, false);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_TRUE(info->update_available);
    EXPECT_EQ(info->latest_version.value_or(""), "0.9.2");
    // The download lies on the server whose manifest names it.
    EXPECT_EQ(info->download_url.value_or(""), f.server.origin() + "/kesa-0.9.2.tar.gz");
    EXPECT_EQ(f.server.requests().back().path, "/updates/linux.json");
    // The manifest is asked for without credentials.
    EXPECT_EQ(f.server.requests().back().header("Authorization"), "");

    // A server that publishes only a Windows build has no update for this program.
    f.server.set_manifest(std::nullopt);
    // The Windows manifest is still published here, yet the check succeeds and reports no update
    // instead of failing.
    info = check_updates(*f.db, *c, false);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(
        to_json_text(update_info_to_json(*info)),
        R"({"currentVersion":"0.9.1","latestVersion":null,"updateAvailable":false,"downloadUrl":null,"sha256":null,"sizeBytes":null,"releaseNotes":null,"isPortable":false})");

    struct Case {
        const char* name;
        Scripted scripted;
        const char* expected_prefix;
    };
    // A 204 is a success by its status, but its empty body is no JSON, so it fails like the HTML
    // page does. Only the beginning of the message is compared, as the rest may vary.
    const Case cases[] = {
        {"204 empty", {.reply = FakeReply::empty(204)}, "invalid response: "},
        {"HTML", {.reply = FakeReply::text(200, "<html>")}, "invalid response: "},
        {"500", {.reply = FakeReply::error(500, "x")}, "server returned 500: fetch_failed"},
    };
    for (const auto& k : cases) {
        f.server.script("GET", "/updates/linux.json", k.scripted);
        auto r = check_updates(*f.db, *c, false);
        ASSERT_FALSE(r) << k.name;
        EXPECT_TRUE(r.error().text.starts_with(k.expected_prefix))
            << k.name << ": " << r.error().text;
    }
}

TEST(UpdateCheck, LastFailureWins) {
    CheckFixture f;
    const std::string gone = test::unreachable_origin();
    // The working server is both the default and the saved origin; the unreachable one comes
    // second.
    auto c = f.client(f.server.origin(), gone);
    f.set_server_url(f.server.origin());
    // Both probes fail (503 and unreachable): the candidate order stays, server first.
    f.server.script("GET", "/healthz", Scripted{.reply = FakeReply::empty(503)});
    f.server.script("GET", "/updates/linux.json", Scripted{.reply = FakeReply::error(500, "x")});
    auto r = check_updates(*f.db, *c, true);
    ASSERT_FALSE(r);
    // The server's 500 came first and the unreachable origin last, so the transport error is the
    // one reported.
    EXPECT_TRUE(r.error().text.starts_with("transport error: ")) << r.error().text;
    // Named twice, as saved and as default origin, the server is still asked only once.
    EXPECT_EQ(f.server.count("GET", "/updates/linux.json"), 1u);
}

}  // namespace
}  // namespace kesa::updates
