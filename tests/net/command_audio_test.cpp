/*
 * Checks the upload of a recorded command as a multipart request with a metadata part followed by
 * an audio part. The body format is first compared byte for byte with a fixed boundary; the later
 * tests send real uploads and parse what the server received. An upload uses the device's access
 * token and is repeated once with a new token after a 401. Command ids, file names and the
 * signed-in state are checked before anything is sent.
 */
#include "net/command_audio.hpp"

#include <gtest/gtest.h>

#include "fake_server/multipart.hpp"
#include "net_fixture.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::NetFixture;
using test::Scripted;

TEST(CommandAudio, BodyIsTheMetadataPartThenTheAudioPart) {
    const std::string boundary =
        "0123456789abcdef-0123456789abcdef-0123456789abcdef-0123456789abcdef";
    // The explicit length 5 keeps the zero byte inside the audio; built from the literal alone,
    // the string would end after "RI". Audio must pass through as raw bytes.
    EXPECT_EQ(command_audio_body(boundary, R"({"mode":"voice"})", std::string("RI\0FF", 5),
                                 "command.wav"),
              "--" + boundary +
                  "\r\n"
                  "Content-Disposition: form-data; name=\"metadata\"\r\n"
                  "\r\n"
                  "{\"mode\":\"voice\"}\r\n"
                  "--" +
                  boundary +
                  "\r\n"
                  "Content-Disposition: form-data; name=\"audio\"; filename=\"command.wav\"\r\n"
                  "Content-Type: audio/wav\r\n"
                  "\r\n" +
                  std::string("RI\0FF", 5) +
                  "\r\n"
                  "--" +
                  boundary + "--\r\n");
    auto a = new_multipart_boundary();
    // Four groups of 16 hexadecimal digits and three hyphens, as in the boundary above: 4 * 16 + 3
    // = 67.
    EXPECT_EQ(a.size(), 67u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // Two boundaries in a row must differ, since a fixed one could turn up inside the audio and
    // end its part early.
    EXPECT_NE(a, new_multipart_boundary());
}

// A signed-in device with an empty request log, so the counts below cover uploads and their token
// requests only.
struct AudioFixture : NetFixture {
    store::LocalSettings settings;
    AudioFixture() {
        settings.server_url = server.origin();
        settings.device_id = sign_in_device(*client);
        server.clear_requests();
    }
};

TEST(CommandAudio, UploadsWithTheTokenAndRetriesOnceAfter401) {
    AudioFixture f;
    const std::string audio(3000, '\x7f');
    // Refuses the first upload only; the second reaches the server's normal handling.
    f.server.script("POST", "/v1/commands/cmd-1/audio",
                    Scripted{.reply = FakeReply::error(401, "expired")});
    const std::string metadata =
        R"({"capturedAt":"2025-01-02T03:04:05+01:00","context":{},"generation":1,"locale":"ru",)"
        R"("mode":"VOICE_NOTE","transcript":"","zone":"Europe/Berlin"})";
    auto r = upload_command_audio(*f.client, f.settings, "cmd-1", metadata, audio, "memo.wav");
    ASSERT_TRUE(r) << format_api_error(r.error());
    EXPECT_EQ((*r)["state"], "completed");

    std::vector<test::FakeRequest> uploads;
    for (const auto& req : f.server.requests())
        if (req.path == "/v1/commands/cmd-1/audio")
            uploads.push_back(req);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].param("wait").value_or(""), "15");
    // The boundary is part of this header, so a difference means that the retry built its body
    // again instead of resending the first one.
    EXPECT_NE(uploads[0].header("Content-Type"), uploads[1].header("Content-Type"));
    // The length has to cover the part headers and boundaries too, not just the 3000 audio bytes.
    EXPECT_EQ(uploads[1].header("Content-Length"), std::to_string(uploads[1].body.size()));
    auto boundary = test::multipart_boundary(uploads[1].header("Content-Type")).value();
    auto parts = test::parse_multipart(uploads[1].body, boundary).value();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "metadata");
    // The metadata part carries no content type of its own, and its text arrives exactly as the
    // caller passed it.
    EXPECT_FALSE(parts[0].content_type);
    EXPECT_EQ(parts[0].data, metadata);
    EXPECT_EQ(parts[1].file_name.value_or(""), "memo.wav");
    EXPECT_EQ(parts[1].content_type.value_or(""), "audio/wav");
    EXPECT_EQ(parts[1].data, audio);
    // The first token and the one fetched after the 401.
    EXPECT_EQ(f.server.count("POST", "/v1/auth/token"), 2u);
}

TEST(CommandAudio, AnswersAndErrors) {
    struct Case {
        const char* name;
        Scripted scripted;
        const char* expected;
    };
    // Any JSON answer with a success status is passed on, as the 202 shows. An empty 204 is an
    // error here, because the caller expects a command state. Plain text in a 413 offers no error
    // code, so the general "request_failed" is used. After a second 401 the server's own code is
    // returned.
    const Case cases[] = {
        {"202 with JSON",
         {.reply = FakeReply::json(202, Json{{"state", "queued"}})},
         "ok {\"state\":\"queued\"}"},
        {"204 empty", {.reply = FakeReply::empty(204)}, "invalid response: *"},
        {"413 bare",
         {.reply = FakeReply::text(413, "too big")},
         "server returned 413: request_failed"},
        {"401 twice",
         {.reply = FakeReply::error(401, "nope"), .times = 2},
         "server returned 401: nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFixture f;
        f.server.script("POST", "/v1/commands/c/audio", c.scripted);
        auto r = upload_command_audio(*f.client, f.settings, "c", "{}", "wav", "command.wav");
        std::string text = r ? "ok " + to_json_text(*r) : format_api_error(r.error());
        std::string expected = c.expected;
        // A trailing star means that only the beginning is compared: "invalid response: *" accepts
        // any detail after "invalid response: ".
        if (expected.ends_with("*")) {
            EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 1))) << text;
        } else {
            EXPECT_EQ(text, expected);
        }
    }
}

TEST(CommandAudio, RefusesUnsafeIdsAndNamesAndUnsignedDevices) {
    AudioFixture f;
    // As a path segment ".." would point the upload at a different address.
    EXPECT_FALSE(upload_command_audio(*f.client, f.settings, "..", "{}", "wav", "command.wav"));
    // The quote would close the file name and the line break would start a header of its own, "X:
    // y", inside the part.
    EXPECT_FALSE(upload_command_audio(*f.client, f.settings, "c", "{}", "wav", "a\"\r\nX: y"));
    store::LocalSettings signed_out;
    signed_out.server_url = f.server.origin();
    auto r = upload_command_audio(*f.client, signed_out, "c", "{}", "wav", "command.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(format_api_error(r.error()), "server returned 401: not_signed_in");
    EXPECT_EQ(f.server.count("POST", "/v1/commands/c/audio"), 0u);
    // The id ".." is counted under its literal path as well, because the check above only covers
    // the command "c".
    EXPECT_EQ(f.server.count("POST", "/v1/commands/../audio"), 0u);
}

}  // namespace
}  // namespace kesa::net
