/*
 * Checks the four blob operations: asking whether a blob exists, uploading, downloading and
 * deleting it. A blob is named by the SHA-256 of its content, and the tests check both the form of
 * that name and that downloaded bytes match it. The calls take an address and a token directly
 * instead of settings, so the fixture fetches one token up front. Downloads go through a temporary
 * file next to the target, and the failure tests look at what is left on disk.
 */
#include "net/blobs.hpp"

#include <gtest/gtest.h>

#include "net/auth.hpp"
#include "net_fixture.hpp"
#include "support/fifo_guard.hpp"
#include "util/files.hpp"
#include "util/hashing.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::FakeServer;
using test::NetFixture;
using test::Scripted;

// Signs a device in and keeps its token for the whole test. `base` can be initialized from
// `server` because the base class is already constructed.
struct BlobFixture : NetFixture {
    std::string token;
    std::string base = server.origin();
    BlobFixture() {
        store::LocalSettings s;
        s.server_url = server.origin();
        s.device_id = sign_in_device(*client);
        token = get_access_token(*client, s).value();
    }
};

std::string err(const ApiError& e) {
    return format_api_error(e);
}

TEST(Blobs, UploadExistsDownloadDelete) {
    BlobFixture f;
    const std::string bytes = "RIFF....WAVEfmt ";
    const std::string sha = sha256_hex(bytes);
    // A blob that is not there is a successful answer of false, not an error.
    EXPECT_EQ(blob_exists(*f.client, f.base, sha, f.token).value(), false);
    ASSERT_TRUE(upload_blob(*f.client, f.base, sha, f.token, bytes, "audio/wav"));
    EXPECT_EQ(f.server.blob(sha).value_or(""), bytes);
    EXPECT_EQ(f.server.requests().back().header("Content-Type"), "audio/wav");
    EXPECT_EQ(blob_exists(*f.client, f.base, sha, f.token).value(), true);

    // The test does not create this folder itself, so the download has to.
    auto target = f.dir / "data/files/audio/new/x.wav";
    ASSERT_EQ(download_blob(*f.client, f.base, sha, f.token, target).value(), true);
    EXPECT_EQ(read_file(target).value(), bytes);
    // The temporary name replaces the extension, so x.wav is written through x.sync.tmp, and that
    // file must be gone after a successful download.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "data/files/audio/new/x.sync.tmp"));

    ASSERT_TRUE(delete_blob(*f.client, f.base, sha, f.token));
    EXPECT_FALSE(f.server.blob(sha));
    EXPECT_TRUE(delete_blob(*f.client, f.base, sha, f.token)) << "404 counts as done";
    // A missing blob gives the value false, which lets callers tell "not on the server" from a
    // failed transfer.
    EXPECT_EQ(download_blob(*f.client, f.base, sha, f.token, f.dir / "gone.wav").value(), false);

    // The name is well formed but belongs to other content. The client sends it anyway, and the
    // refusal comes from the server as a 400.
    auto mismatch =
        upload_blob(*f.client, f.base, sha256_hex("other"), f.token, bytes, "audio/wav");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(err(mismatch.error()), "server returned 400: sha256_mismatch");
}

TEST(Blobs, StatusesMapToTheirCodes) {
    BlobFixture f;
    // Has the form of a digest, so it passes the name check. No such blob needs to exist, since
    // the replies are scripted.
    const std::string sha(64, 'a');
    const std::string path = "/v1/sync/blobs/" + sha;
    struct Case {
        const char* name;
        const char* method;
        FakeReply reply;
        const char* expected;
    };
    // PUT and GET prefer the code in the server's error body and fall back to a fixed one; a bare
    // 413 on upload has its own fallback. HEAD and DELETE report their fixed code even when the
    // reply names "x", and a response to HEAD carries no body anyway. A 204 to HEAD is an error,
    // while a 409 to DELETE counts as done.
    const Case cases[] = {
        {"HEAD 204", "HEAD", FakeReply::empty(204), "server returned 204: blob_head_failed"},
        {"HEAD 500", "HEAD", FakeReply::error(500, "x"), "server returned 500: blob_head_failed"},
        {"PUT 413 bare", "PUT", FakeReply::empty(413), "server returned 413: sync_storage_limit"},
        {"PUT 413 detail", "PUT", FakeReply::error(413, "quota"), "server returned 413: quota"},
        {"PUT 500 bare", "PUT", FakeReply::text(500, "oops"),
         "server returned 500: blob_upload_failed"},
        {"GET 500", "GET", FakeReply::text(500, ""), "server returned 500: blob_download_failed"},
        {"GET 403 detail", "GET", FakeReply::error(403, "denied"), "server returned 403: denied"},
        {"DELETE 409", "DELETE", FakeReply::empty(409), "ok"},
        {"DELETE 500", "DELETE", FakeReply::error(500, "x"),
         "server returned 500: blob_delete_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.server.script(c.method, path, Scripted{.reply = c.reply});
        // Stays "ok" unless the call fails, so one comparison serves successes and errors alike.
        std::string text = "ok";
        std::string m = c.method;
        if (m == "HEAD") {
            auto r = blob_exists(*f.client, f.base, sha, f.token);
            if (!r)
                text = err(r.error());
        } else if (m == "PUT") {
            auto r = upload_blob(*f.client, f.base, sha, f.token, "x", "audio/wav");
            if (!r)
                text = err(r.error());
        } else if (m == "GET") {
            auto r = download_blob(*f.client, f.base, sha, f.token, f.dir / "t.wav");
            if (!r)
                text = err(r.error());
        } else {
            auto r = delete_blob(*f.client, f.base, sha, f.token);
            if (!r)
                text = err(r.error());
        }
        EXPECT_EQ(text, c.expected);
    }
}

TEST(Blobs, DownloadsAreCheckedBeforeAnythingIsWritten) {
    BlobFixture f;
    // Exactly the limit must pass; the same content with one more byte must be refused.
    const std::string at_limit(kBlobDownloadLimit, 'w');
    const std::string sha = sha256_hex(at_limit);
    f.server.put_blob(sha, at_limit);
    auto target = f.dir / "a.wav";
    ASSERT_EQ(download_blob(*f.client, f.base, sha, f.token, target).value(), true);
    EXPECT_EQ(std::filesystem::file_size(target), kBlobDownloadLimit);

    const std::string over = at_limit + "w";
    const std::string over_sha = sha256_hex(over);
    f.server.put_blob(over_sha, over);
    auto r = download_blob(*f.client, f.base, over_sha, f.token, f.dir / "b.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r.error()), "invalid response: blob exceeds limit");
    EXPECT_FALSE(std::filesystem::exists(f.dir / "b.wav"));

    // The expected name is compared exactly: upper-case never matches.
    std::string upper = sha;
    // The cast to unsigned char is needed because `std::toupper` is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Stored under the upper-case name so that the server does find it and the refusal comes from
    // the digest comparison, not from a 404.
    f.server.put_blob(upper, at_limit);
    r = download_blob(*f.client, f.base, upper, f.token, f.dir / "c.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r.error()), "invalid response: blob sha256 mismatch");
    EXPECT_FALSE(std::filesystem::exists(f.dir / "c.wav"));

    const std::string wrong = sha256_hex("expected");
    // The name is a valid digest, but of different text, as if the content had been swapped on the
    // server.
    f.server.put_blob(wrong, "something else");
    r = download_blob(*f.client, f.base, wrong, f.token, f.dir / "d.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r.error()), "invalid response: blob sha256 mismatch");
}

// A FIFO at the temporary name fails the download at once instead of holding the sync pass in
// open() for good; the next download, once the name is free, stores the file.
TEST(Blobs, ADownloadThroughAFifoFailsAtOnce) {
    BlobFixture f;
    const std::string bytes = "RIFF....WAVEfmt ";
    const std::string sha = sha256_hex(bytes);
    f.server.put_blob(sha, bytes);
    // The temporary name a download to x.wav uses, taken here before the download starts.
    const auto tmp = f.dir / "x.sync.tmp";
    {
        test::FifoGuard fifo(tmp);
        auto r = download_blob(*f.client, f.base, sha, f.token, f.dir / "x.wav");
        ASSERT_FALSE(r);
        EXPECT_EQ(err(r.error()), "transport error: " + tmp.string() + " is not a regular file");
        EXPECT_FALSE(std::filesystem::exists(f.dir / "x.wav"));
        // Checked inside the block, while the guard is still alive.
        EXPECT_FALSE(fifo.rescued()) << "the download waited on the FIFO";
    }
    // The FIFO has to go first, or the second download would fail on the same name.
    std::filesystem::remove(tmp);
    ASSERT_EQ(download_blob(*f.client, f.base, sha, f.token, f.dir / "x.wav").value(), true);
    EXPECT_EQ(read_file(f.dir / "x.wav").value(), bytes);
}

TEST(Blobs, NamesThatAreNotDigestsAreNotSent) {
    BlobFixture f;
    f.server.clear_requests();
    // A path that climbs out of the blob folder, an empty name, a name one character short, and
    // one of the right length with a letter that is not hexadecimal.
    for (const std::string& name : std::vector<std::string>{
             "../../v1/accounts/me", "", std::string(63, 'a'), std::string(64, 'g')}) {
        auto r = blob_exists(*f.client, f.base, name, f.token);
        ASSERT_FALSE(r) << name;
        // The error has the transport kind although nothing was sent, as the empty request log
        // shows.
        EXPECT_EQ(r.error().kind, ApiError::Kind::Transport);
    }
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(Blobs, FirstOriginUnreachableSecondAnswers404) {
    NetFixture f;
    const std::string gone = test::unreachable_origin();
    auto client = f.make_client(gone, f.server.origin());
    // Marks the unreachable address as the current choice, so the download has a dead server to
    // get past.
    client->set_server_choice({gone, gone, f.clock->now()});
    f.server.script("GET", "/v1/sync/blobs/.*", Scripted{.reply = FakeReply::empty(404)});
    auto r = download_blob(*client, gone, std::string(64, 'b'), "t", f.dir / "x.wav");
    ASSERT_TRUE(r) << err(r.error());
    // The 404 of the second address is taken as the real answer, so the result is false instead of
    // a connection error.
    EXPECT_FALSE(*r);
    // Blob calls leave the choice as it was.
    EXPECT_EQ(client->server_choice()->origin, gone);
}

}  // namespace
}  // namespace kesa::net
