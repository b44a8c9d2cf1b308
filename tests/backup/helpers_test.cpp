/*
 * Pins down the exact answers of the backup helpers: which ids, archive names and timestamps pass,
 * which paths and suffixes come out, and how each kind of error reads as text. The longer checks
 * walk a table of inputs and expected results and print the input on a mismatch; EXPECT lets the
 * remaining rows run after a failure. The tests share no state, so their order does not matter,
 * and only the rename test writes a file, in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "backup/backup_helpers.hpp"
#include "backup/library_values.hpp"
#include "calendar/event_input.hpp"
#include "library_fixture.hpp"

namespace kesa::backup {
namespace {

namespace fs = std::filesystem;

// Canonical means 36 characters, lower-case hex with hyphens; the braced, bare and urn forms of
// the same id are refused. The sixth row is one digit short. The seventh keeps the length but has
// an underscore for the first hyphen, so a length check alone would let it through.
TEST(BackupHelpers, CanonicalUuid) {
    struct Case {
        std::string_view text;
        bool canonical;
    } cases[] = {
        {"0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b", true},
        {"0190A3B4-5C6D-7E8F-9A0B-1C2D3E4F5A6B", false},
        {"{0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b}", false},
        {"0190a3b45c6d7e8f9a0b1c2d3e4f5a6b", false},
        {"urn:uuid:0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b", false},
        {"0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6", false},
        {"0190a3b4_5c6d-7e8f-9a0b-1c2d3e4f5a6b", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
}

TEST(BackupHelpers, NonBlankText) {
    EXPECT_EQ(non_blank_text(std::string(" \t  ")), std::nullopt);
    // A no-break space and an em space take several bytes each in UTF-8, so a bytewise test for
    // ASCII blanks would take this for real text.
    EXPECT_EQ(non_blank_text(std::string("\u00a0\u2003")), std::nullopt);
    // Blankness only decides whether there is a value: text that passes keeps its outer spaces.
    EXPECT_EQ(non_blank_text(std::string(" a ")), " a ");
    EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
}

// Case is folded, opus becomes ogg and mp4 becomes m4a; the other rows fall back to wav, even with
// no extension or a byte that is not UTF-8. Only the last component counts, so the dot in
// "a.ogg/x" is ignored, and the leading dot of "audio/.ogg" begins a name, not an extension.
TEST(BackupHelpers, AudioExtension) {
    struct Case {
        std::string_view path;
        std::string_view ext;
    } cases[] = {
        {"audio/x.OPUS", "ogg"}, {"audio/x.ogg", "ogg"},  {"audio/x.mp4", "m4a"},
        {"audio/x.M4A", "m4a"},  {"audio/x.mp3", "wav"},  {"audio/x", "wav"},
        {"audio/.ogg", "wav"},   {"audio/", "wav"},       {"", "wav"},
        {"a.ogg/x", "wav"},      {"audio/x.\xff", "wav"}, {"audio/x.", "wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup_audio_extension(c.path), c.ext) << c.path;
}

// A valid name is "audio/" in lower case, then a single component ending in wav, ogg or m4a in any
// case. "audio/..wav" splits into stem "." and extension "wav" and passes; "audio/.wav" has
// nothing before its dot and fails. The row with a NUL states its length, 12, because a view of
// the bare literal would end at "audio/a".
TEST(BackupHelpers, ValidAudioEntry) {
    struct Case {
        std::string_view name;
        bool valid;
    } cases[] = {
        {"audio/a.wav", true},
        {"audio/a.WAV", true},
        {"audio/a.Ogg", true},
        {"audio/0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b.m4a", true},
        {"Audio/a.wav", false},
        {"audio/sub/a.wav", false},
        {"audio/.wav", false},
        {"audio/a.", false},
        {"audio/a.mp3", false},
        {"audio/", false},
        // A ".." is a way out only as a whole component; inside a name it is two dots.
        {"audio/..wav", true},
        {"audio/a..wav", true},
        {"audio/...wav", true},
        {"audio/..", false},
        {"audio/.", false},
        {"audio/../a.wav", false},
        {"audio/../../a.wav", false},
        {"audio/a/../b.wav", false},
        {"../audio/a.wav", false},
        {"../a.wav", false},
        {"audio/a:b.wav", false},
        {"audio/c:\\a.wav", false},
        {"audio/a\\b.wav", false},
        {"audio/a/", false},
        {"/audio/a.wav", false},
        {std::string_view("audio/a\0.wav", 12), false},
        {"library.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_backup_audio_entry(c.name), c.valid) << c.name;
}

// The fixed suffix replaces the last extension only, so "a.b.c" gives "a.b.kesa.tmp"; a name
// without one, such as ".hidden", has the suffix appended. The result stays in the target's own
// folder, and a rename from there to the target does not cross file systems.
TEST(BackupHelpers, ExportTempPath) {
    struct Case {
        std::string_view target, fixed, temp;
    } cases[] = {
        {"/d/backup.kesa", "kesa.tmp", "/d/backup.kesa.tmp"},
        {"/d/backup", "kesa.tmp", "/d/backup.kesa.tmp"},
        {"/d/backup.bin", "kesa.tmp", "/d/backup.kesa.tmp"},
        {"/d/a.b.c", "kesa.tmp", "/d/a.b.kesa.tmp"},
        {"/d/.hidden", "kesa.tmp", "/d/.hidden.kesa.tmp"},
        {"/d/notes.zip", "zip.tmp", "/d/notes.zip.tmp"},
        {"notes", "zip.tmp", "notes.zip.tmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(export_temp_path(c.target, c.fixed), fs::path(c.temp)) << c.target;
}

TEST(BackupHelpers, LibraryAudioPathStaysInsideFiles) {
    fs::path files = "/lib/files";
    EXPECT_EQ(resolve_library_audio_path(files, "audio/a.wav"), files / "audio/a.wav");
    // The absolute path matters because joining with the filesystem "/" operator drops the left
    // side, so files / "/etc/passwd" is just "/etc/passwd". The last entry needs its length of 9,
    // or the view would stop before the NUL.
    const std::string_view bad_paths[] = {"", "/etc/passwd", "../a.wav", "audio/../../a.wav",
                                          std::string_view("audio/a\0b", 9)};
    for (std::string_view bad : bad_paths)
        EXPECT_EQ(resolve_library_audio_path(files, bad), std::nullopt) << bad;
}

TEST(BackupHelpers, ErrorTexts) {
    EXPECT_EQ(json_error_text(JsonError{"expected value", 3, 7}),
              "expected value at line 3 column 7");
    EXPECT_EQ(json_error_text(JsonError{"missing field `x`", 0, 0}), "missing field `x`");
    EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              "No such file or directory (os error 2)");
    // Without an errno the Io kind gives a fixed text and its detail "x" is dropped; with one, as
    // in the next check, the system's message and number are used.
    EXPECT_EQ(zip_error_text({ZipError::Kind::Io, "x"}), "i/o error");
    EXPECT_EQ(zip_error_text({ZipError::Kind::Io, "", ENOSPC}),
              "No space left on device (os error 28)");
    EXPECT_EQ(zip_error_text({ZipError::Kind::InvalidArchive, "Duplicate filename: a"}),
              "invalid Zip archive: Duplicate filename: a");
    EXPECT_EQ(zip_error_text({ZipError::Kind::UnsupportedArchive, "x"}),
              "unsupported Zip archive: x");
    EXPECT_EQ(zip_error_text({ZipError::Kind::FileNotFound, ""}),
              "specified file not found in archive");
    EXPECT_EQ(zip_error_text({ZipError::Kind::InvalidPassword, ""}),
              "provided password is incorrect");
    EXPECT_EQ(crypto_error_text(CryptoError::backup_cipher("Unknown backup format")),
              "backup cipher error: Unknown backup format");
    EXPECT_EQ(crypto_error_text({CryptoError::Kind::Io, "d"}), "io error: d");
    EXPECT_EQ(crypto_error_text({CryptoError::Kind::Key, "d"}), "key error: d");
    EXPECT_EQ(missing_library_json_error(), "Backup archive missing library.json");
}

TEST(BackupHelpers, FailedRenameRemovesTempAndKeepsRenameText) {
    test::TempDir dir;
    auto temp = dir / "x.kesa.tmp";
    // The file has to exist first, or the later check that it is gone would prove nothing.
    test::write_bytes(temp, "abc");
    auto rename_error = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(remove_temp_after_failed_rename(temp, rename_error),
              "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(temp));
    // The deletion failing too (nothing there) still answers the rename's text.
    EXPECT_EQ(remove_temp_after_failed_rename(dir / "missing", rename_error),
              "Permission denied (os error 13)");
}

// Outer blanks, the no-break space included, are trimmed and case is ignored, but the answer is
// the fixed spelling: "  SKY " gives "Sky". A tone outside the known set gives no value, not the
// input back.
TEST(LibraryValues, ColorTone) {
    EXPECT_EQ(calendar::normalize_color_tone(std::string("  SKY ")), "Sky");
    EXPECT_EQ(calendar::normalize_color_tone(std::string("evergreen")), "Evergreen");
    EXPECT_EQ(calendar::normalize_color_tone(std::string("\u00a0Ochre\t")), "Ochre");
    EXPECT_EQ(calendar::normalize_color_tone(std::string("teal")), std::nullopt);
    EXPECT_EQ(calendar::normalize_color_tone(std::nullopt), std::nullopt);
}

// The date and time may be parted by "T", "t" or a space, but seconds and an offset with a colon
// are required, and a dot needs digits after it. Dates are checked against the calendar: 29
// February passes in 2024 and fails in 2023.
TEST(LibraryValues, Rfc3339) {
    struct Case {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"2024-03-05T14:07:09+03:00", true},
        {"2024-03-05 14:07:09-05:30", true},
        {"2024-03-05t14:07:09.123456Z", true},
        {"2024-02-29T00:00:00Z", true},
        {"2023-02-29T00:00:00Z", false},
        {"2024-03-05T14:07:09", false},
        {"2024-03-05T14:07+03:00", false},
        {"2024-13-05T14:07:09Z", false},
        {"2024-03-05T24:00:00Z", false},
        {"2024-03-05T14:07:09.Z", false},
        {"2024-03-05T14:07:09+0300", false},
        {"yesterday", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_rfc3339_timestamp(c.text), c.valid) << c.text;
    // The writer's output has to satisfy the reader's check, and UTC is spelled "+00:00", not "Z".
    std::string now = rfc3339_now_utc();
    EXPECT_TRUE(is_rfc3339_timestamp(now)) << now;
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

// An unrecognised state, the empty one included, turns into "cancelled" without an error.
TEST(LibraryValues, CommandStates) {
    EXPECT_EQ(normalize_command_state("waiting_connection"), "waiting_connection");
    EXPECT_EQ(normalize_command_state("failed"), "cancelled");
    EXPECT_EQ(normalize_command_state("Completed"), "cancelled");
    EXPECT_EQ(normalize_command_state(""), "cancelled");
}

}  // namespace
}  // namespace kesa::backup
