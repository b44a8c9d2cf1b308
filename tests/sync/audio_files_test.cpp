// Audio files of sync: the file-hash cache, and the download of missing audio against the fake
// server's blob routes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "net/net_fixture.hpp"
#include "sync/audio_files.hpp"
#include "sync_fixture.hpp"
#include "util/hashing.hpp"

namespace kesa::test {
namespace {

namespace fs = std::filesystem;

// Checks that a file is not hashed again while its size and time stand still, and that audio
// listed in the database but absent on disk is fetched from the server by its hash. The cache
// tests use real files and look into the engine's map. The download tests insert attachment rows,
// run the download against a fake HTTP server, and compare files, blob requests and reports. Their
// engine is rebuilt on the network fixture's client, and both are released before that server
// goes.
class FileHashCache : public SyncTest {};

// Sets access and modification time to a whole second with zero nanoseconds, so a rewritten file
// can be given exactly the time it had before.
void set_mtime(const fs::path& path, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FileHashCache, AnUnchangedFileIsAnsweredFromTheCache) {
    write_file("audio/a.wav", "first");
    const fs::path path = files_dir() / "audio/a.wav";
    set_mtime(path, 1000);
    EXPECT_EQ(sync::cached_file_sha256(*engine, path), sha256_hex("first"));
    // Same size and time: the file is not read again.
    write_file("audio/a.wav", "other");
    // "first" and "other" are both five bytes long, so with the time put back neither size nor
    // time shows the rewrite, and the old hash is returned.
    set_mtime(path, 1000);
    EXPECT_EQ(sync::cached_file_sha256(*engine, path), sha256_hex("first"));
    // A new time, or a new size, is hashed anew and replaces the entry.
    set_mtime(path, 1001);
    EXPECT_EQ(sync::cached_file_sha256(*engine, path), sha256_hex("other"));
    write_file("audio/a.wav", "longer!");
    // The time stays at 1001, so the growth from five to seven bytes is the one difference the
    // cache can notice.
    set_mtime(path, 1001);
    EXPECT_EQ(sync::cached_file_sha256(*engine, path), sha256_hex("longer!"));
    // Entries are kept by path, so three different hashes of one file leave a single entry.
    EXPECT_EQ(engine->file_hash_cache.size(), 1u);
    EXPECT_EQ(sync::cached_file_sha256(*engine, files_dir() / "audio/none.wav"), std::nullopt);
    EXPECT_EQ(sync::cached_file_sha256(*engine, files_dir() / "audio"), std::nullopt);
}

TEST_F(FileHashCache, PastItsBoundTheCacheStartsOver) {
    // Filling the map directly passes the bound without creating 2049 files. The next file hashed
    // finds the map too large and empties it before its own entry goes in, hence a size of 1 and
    // not 2050.
    for (int i = 0; i < 2049; ++i)
        engine->file_hash_cache["/nowhere/" + std::to_string(i)] = {1, 1, "x"};
    write_file("audio/b.wav", "b");
    EXPECT_TRUE(sync::cached_file_sha256(*engine, files_dir() / "audio/b.wav"));
    EXPECT_EQ(engine->file_hash_cache.size(), 1u);
}

class AudioDownload : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        // This engine talks through the fixture's client, and the settings below point it at the
        // fake server under a signed-in device id.
        engine = make_engine(net.client);
        settings.server_url = net.server.origin();
        settings.device_id = net.sign_in_device(*net.client);
    }

    // The client's kept-alive connections go before the server, which would wait them out.
    void TearDown() override {
        engine.reset();
        net.client.reset();
    }

    // A live, finished attachment of note_id with the given path and own hash ("NULL" for none).
    void attachment(const std::string& id, const std::string& note_id, const std::string& path,
                    const std::string& sha_sql, const std::string& tail = "'ready',NULL") {
        // sha_sql and tail are pasted in as SQL, so callers bring their own quotes. The tail sets
        // state and deleted_at together: "'ready',5" is a finished attachment deleted at 5.
        sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,audio_sha256,state,"
            "deleted_at) VALUES('" + id + "','" + note_id + "','" + path + "',1," + sha_sql +
            "," + tail + ")");
    }

    std::string file(const std::string& relative) {
        std::ifstream in(files_dir() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Counts requests, not successes, so one answered with 401 is included. The log is not cleared
    // between runs, which makes later expectations running totals: 2 after the first run of the
    // retry test, 4 after the second.
    size_t blob_gets() {
        size_t n = 0;
        for (const auto& r : net.server.requests()) {
            if (r.method == "GET" && r.path.starts_with("/v1/sync/blobs/"))
                ++n;
        }
        return n;
    }

    NetFixture net;
    store::LocalSettings settings;
};

TEST_F(AudioDownload, MissingAudioIsFetchedByItsHashAndReportedOncePerNote) {
    note("n1");
    note("n2");
    const std::string a = "audio-a", b = "audio-b", c = "audio-c";
    const std::string sa = sha256_hex(a), sb = sha256_hex(b),
                      sc = sha256_hex(c);
    for (const auto& [sha, bytes] : {std::pair{sa, a}, {sb, b}, {sc, c}})
        net.server.put_blob(sha, bytes);
    attachment("a1", "n1", "audio/a1.wav", "'" + sa + "'");
    attachment("a2", "n1", "audio/a2.ogg", "'" + sb + "'");
    // No own hash: the one sync_state holds.
    attachment("a3", "n2", "audio/a3.m4a", "NULL");
    // The download hash is the last column, and the 'h' before it is the hash of the entity
    // itself.
    sql("INSERT INTO sync_state VALUES('attachment','a3',1,1,'h',1,'" + sc + "')");
    // Never fetched: recording, deleted, a present file, a hash of the wrong form, a path
    // outside the audio folder.
    attachment("r1", "n2", "audio/r1.wav", "'" + sa + "'", "'recording',NULL");
    attachment("d1", "n2", "audio/d1.wav", "'" + sa + "'", "'ready',5");
    write_file("audio/here.wav", "local");
    attachment("h1", "n2", "audio/here.wav", "'" + sa + "'");
    // Without its first character the hash has 63, with a "b" added it has 65, and the third has
    // the right 64 but in capitals.
    attachment("x1", "n2", "audio/x1.wav", "'" + sa.substr(1) + "'");
    attachment("x2", "n2", "audio/x2.wav", "'" + sa + "b'");
    attachment("x3", "n2", "audio/x3.wav", "'" + std::string(64, 'A') + "'");
    // The server does hold a blob for this hash, so the file's absence shows that the path was
    // refused and not that the blob was missing. The first path climbs out of the files directory;
    // the second stays inside it but not under audio/.
    attachment("p1", "n2", "../p1.wav", "'" + sa + "'");
    attachment("p2", "n2", "notes/p2.wav", "'" + sa + "'");

    sync::download_missing_audio(*engine, settings);
    EXPECT_EQ(file("audio/a1.wav"), a);
    EXPECT_EQ(file("audio/a2.ogg"), b);
    EXPECT_EQ(file("audio/a3.m4a"), c);
    EXPECT_EQ(file("audio/here.wav"), "local");
    for (const char* absent : {"audio/r1.wav", "audio/d1.wav", "audio/x1.wav", "audio/x2.wav",
                               "audio/x3.wav", "p1.wav", "notes/p2.wav"})
        EXPECT_FALSE(fs::exists(files_dir() / absent)) << absent;
    EXPECT_EQ(blob_gets(), 3u);
    ASSERT_EQ(reports.size(), 1u);
    // One report covers the whole run. The notes are compared as a set because their order does
    // not matter.
    EXPECT_EQ(std::set<std::string>(reports[0].changed_notes.begin(),
                                    reports[0].changed_notes.end()),
              (std::set<std::string>{"n1", "n2"}));
    EXPECT_FALSE(reports[0].events_changed);

    // Everything is there now: nothing is fetched and nothing reported.
    sync::download_missing_audio(*engine, settings);
    EXPECT_EQ(blob_gets(), 3u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(AudioDownload, FailedDownloadsLeaveNoFileAndNoReport) {
    note("n1");
    const std::string good = sha256_hex("good");
    const std::string absent = sha256_hex("absent");
    // The server's bytes do not match the name they are kept under.
    net.server.put_blob(good, "tampered");
    attachment("a1", "n1", "audio/a1.wav", "'" + good + "'");
    attachment("a2", "n1", "audio/a2.wav", "'" + absent + "'");
    sync::download_missing_audio(*engine, settings);
    // Nothing may remain under the final name: a file there would count as present, and the audio
    // would not be asked for again.
    EXPECT_FALSE(fs::exists(files_dir() / "audio/a1.wav"));
    EXPECT_FALSE(fs::exists(files_dir() / "audio/a1.sync.tmp"));
    EXPECT_FALSE(fs::exists(files_dir() / "audio/a2.wav"));
    EXPECT_TRUE(reports.empty());
}

TEST_F(AudioDownload, A401IsRetriedOnceWithANewToken) {
    note("n1");
    const std::string sha = sha256_hex("memo");
    attachment("a1", "n1", "audio/a1.wav", "'" + sha + "'");
    // 401, then the retry finds nothing (404): no second retry.
    net.server.script("GET", "/v1/sync/blobs/.*", Scripted{.reply = FakeReply::error(401, "x")});
    const size_t tokens = net.server.issued_tokens().size();
    sync::download_missing_audio(*engine, settings);
    EXPECT_EQ(blob_gets(), 2u);
    // One token is issued for the first request and one more after the 401. A retry with the
    // refused token would add just one.
    EXPECT_EQ(net.server.issued_tokens().size(), tokens + 2);
    EXPECT_TRUE(reports.empty());

    // 401, then the blob.
    net.server.put_blob(sha, "memo");
    net.server.script("GET", "/v1/sync/blobs/.*", Scripted{.reply = FakeReply::error(401, "x")});
    sync::download_missing_audio(*engine, settings);
    EXPECT_EQ(blob_gets(), 4u);
    EXPECT_EQ(file("audio/a1.wav"), "memo");
    ASSERT_EQ(reports.size(), 1u);
}

TEST_F(AudioDownload, WithoutAnAccountNothingIsAsked) {
    note("n1");
    attachment("a1", "n1", "audio/a1.wav", "'" + sha256_hex("memo") + "'");
    // The attachment and the server address would allow a download, so the empty device id is what
    // stops it. The log is cleared next so that requests from the sign-in in SetUp cannot count.
    settings.device_id.clear();
    net.server.clear_requests();
    sync::download_missing_audio(*engine, settings);
    EXPECT_TRUE(net.server.requests().empty());
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kesa::test
