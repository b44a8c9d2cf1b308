// Reading recordings as data URLs: path checks, library lookups, limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "audio/audio_file_access.hpp"
#include "store/store_fixture.hpp"

namespace kesa::audio {
namespace {

namespace fs = std::filesystem;

class AudioFileAccessTest : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        sql("INSERT INTO notes(id,title,updated_at) VALUES('n1','t',1)");
    }
    void attach(const std::string& path, bool deleted = false) {
        static int n = 0;
        sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,deleted_at) VALUES('a" +
            std::to_string(++n) + "','n1','" + path + "',1," + (deleted ? "5" : "NULL") + ")");
    }
    void write(const std::string& relative, const std::string& bytes) {
        std::ofstream(db->files_dir() / relative, std::ios::binary) << bytes;
    }
    std::string answer(std::string_view path) {
        auto r = read_audio_data_url(*db, path);
        return r ? *r : "error: " + r.error().text;
    }
};

TEST_F(AudioFileAccessTest, MalformedPathsAreRefusedBeforeAnyLookup) {
    // The database is closed to the queries: any lookup would fail with another text.
    sql("DROP TABLE audio_attachments");
    for (auto path :
         {"audio/", "audio", "", "audio/sub/x.wav", "audio/../x.wav", "audio/..", "audio/.",
          "audio/a\\b.wav", "audio/c:x.wav", "Audio/x.wav", "/audio/x.wav", "files/audio/x.wav"}) {
        EXPECT_EQ(answer(path), "error: Invalid audio path") << path;
    }
    for (auto path : {"audio/x.mp3", "audio/x.mp4", "audio/x", "audio/.wav", "audio/x.\xff"}) {
        EXPECT_EQ(answer(path), "error: Unsupported audio file type") << path;
    }
}

TEST_F(AudioFileAccessTest, MimeTypeByExtension) {
    struct Case {
        std::string name;
        std::optional<std::string_view> mime;
    };
    for (const auto& c : std::vector<Case>{{"a.wav", "audio/wav"},
                                           {"a.WAV", "audio/wav"},
                                           {"a.m4a", "audio/mp4"},
                                           {"a.ogg", "audio/ogg"},
                                           {"a.Opus", "audio/ogg"},
                                           {"a.b.wav", "audio/wav"},
                                           {"a.wav.mp3", std::nullopt},
                                           {".wav", std::nullopt},
                                           {"..wav", "audio/wav"}}) {
        EXPECT_EQ(audio_mime_type(c.name), c.mime) << c.name;
    }
}

TEST_F(AudioFileAccessTest, KnownPathsAreReadAsDataUrls) {
    write("audio/x.WAV", "RIFF1234");
    write("audio/n.m4a", "");
    attach("audio/x.WAV");
    sql("INSERT INTO notes(id,title,updated_at,audio_path) VALUES('n2','t',1,'audio/n.m4a')");
    EXPECT_EQ(answer("audio/x.WAV"), "data:audio/wav;base64,UklGRjEyMzQ=");
    EXPECT_EQ(answer("audio/n.m4a"), "data:audio/mp4;base64,");
    // Compared as stored text.
    EXPECT_EQ(answer("audio/x.wav"), "error: Unknown audio attachment");
}

// Two dots inside a name are no way out of the folder: the earlier version named the memo of
// the id "." "audio/..wav", and a restore of its backup keeps that name.
TEST_F(AudioFileAccessTest, DotsInsideANameAreAnOrdinaryName) {
    for (std::string name : {"..wav", "x..wav", "...wav"}) {
        write("audio/" + name, "ab");
        attach("audio/" + name);
        EXPECT_EQ(answer("audio/" + name), "data:audio/wav;base64,YWI=") << name;
    }
}

TEST_F(AudioFileAccessTest, LookupDecidesUnlessItIsAMicrophoneTest) {
    write("audio/test-123.wav", "ab");
    write("audio/Test-123.wav", "ab");
    write("audio/gone.wav", "ab");
    write("audio/test-9.ogg", "ab");
    attach("audio/gone.wav", /*deleted=*/true);
    sql("INSERT INTO notes(id,title,updated_at,audio_path,deleted_at) "
        "VALUES('n3','t',1,'audio/gone.wav',7)");
    EXPECT_EQ(answer("audio/test-123.wav"), "data:audio/wav;base64,YWI=");
    EXPECT_EQ(answer("audio/Test-123.wav"), "error: Unknown audio attachment");
    EXPECT_EQ(answer("audio/gone.wav"), "error: Unknown audio attachment");
    EXPECT_EQ(answer("audio/test-9.ogg"), "error: Unknown audio attachment");
    attach("audio/Test-123.wav");
    EXPECT_EQ(answer("audio/Test-123.wav"), "data:audio/wav;base64,YWI=");
}

TEST_F(AudioFileAccessTest, MissingFilesFoldersAndLinksOutside) {
    attach("audio/missing.wav");
    EXPECT_EQ(answer("audio/missing.wav"), "error: Audio file not downloaded yet");

    // A link that leads out of the audio folder, and a folder where a file should be.
    std::ofstream(dir / "secret.wav") << "secret";
    fs::create_symlink(dir / "secret.wav", db->files_dir() / "audio" / "link.wav");
    fs::create_directory(db->files_dir() / "audio" / "dir.wav");
    attach("audio/link.wav");
    attach("audio/dir.wav");
    EXPECT_EQ(answer("audio/link.wav"), "error: Invalid audio path");
    EXPECT_EQ(answer("audio/dir.wav"), "error: Invalid audio path");

    fs::remove_all(db->files_dir() / "audio");
    EXPECT_EQ(answer("audio/missing.wav"), "error: Audio directory unavailable");
}

// The file is opened once, without following a link, and its type and size are those of the
// opened file: a link, even to a recording beside it, and a FIFO (which would hold a reader
// until someone writes) are no recordings.
TEST_F(AudioFileAccessTest, OnlyAPlainFileIsOpenedAndRead) {
    const fs::path audio = db->files_dir() / "audio";
    write("audio/test-real.wav", "RIFF");
    fs::create_symlink(audio / "test-real.wav", audio / "test-link.wav");
    fs::create_symlink(audio / "nowhere.wav", audio / "test-dangling.wav");
    ASSERT_EQ(::mkfifo((audio / "test-fifo.wav").c_str(), 0600), 0);
    EXPECT_EQ(answer("audio/test-real.wav"), "data:audio/wav;base64,UklGRg==");
    for (auto path : {"audio/test-link.wav", "audio/test-dangling.wav", "audio/test-fifo.wav"})
        EXPECT_EQ(answer(path), "error: Invalid audio path") << path;
}

TEST_F(AudioFileAccessTest, DatabaseFailureIsAnswered) {
    sql("DROP TABLE audio_attachments");
    auto r = read_audio_data_url(*db, "audio/x.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no such table: audio_attachments");
}

TEST_F(AudioFileAccessTest, PreviewLimitIsInclusive) {
    write("audio/test-big.wav", "");
    fs::resize_file(db->files_dir() / "audio/test-big.wav", kPreviewLimitBytes);
    auto r = read_audio_data_url(*db, "audio/test-big.wav");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->size(),
              std::string("data:audio/wav;base64,").size() + kPreviewLimitBytes / 3 * 4 + 4);
    fs::resize_file(db->files_dir() / "audio/test-big.wav", kPreviewLimitBytes + 1);
    EXPECT_EQ(answer("audio/test-big.wav"), "error: Audio file exceeds preview limit");
}

}  // namespace
}  // namespace kesa::audio
