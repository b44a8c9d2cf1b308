/*
 * Checks the backup's Zip writer and reader against each other, against the raw bytes of the
 * format and against Python's zipfile module. build() runs the writer's sequence in memory:
 * start_entry and write for each entry, then finish, then take_bytes. The resulting string is
 * walked with le() or handed to ZipReader. The reader keeps a current entry, so entry_at or
 * find_entry must come before the read_entry that returns its bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "backup/backup_helpers.hpp"
#include "backup/zip_archive.hpp"
#include "library_fixture.hpp"

namespace kesa::backup {
namespace {

// Zip numbers are little-endian, so the loop starts at the last byte and shifts towards the first:
// 50 4b 03 04 with n = 4 gives 0x04034b50. The cast keeps bytes from 0x80 up from being
// sign-extended over the higher bits. n may be at most 4.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string.
std::string build(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto zip = ZipWriter::in_memory();
    EXPECT_TRUE(zip);
    for (const auto& [name, bytes] : entries) {
        EXPECT_TRUE(zip->start_entry(name));
        EXPECT_TRUE(zip->write(bytes));
    }
    EXPECT_TRUE(zip->finish());
    return zip->take_bytes();
}

// The Python script below repeats these names, their order and the 100000 bytes, and the damage
// test relies on the first name being 12 bytes long.
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"library.json", "{\"version\":6}"},
    {"audio/a.wav", std::string(100000, 'x')},
    {"notes/Привет-0190a3b4.md", "# Привет\n\n"},
    {"empty.md", ""},
};

TEST(ZipArchive, LocalHeadersCarryFixedFieldsAndSizes) {
    std::string zip = build(kEntries);
    size_t at = 0;
    for (const auto& [name, bytes] : kEntries) {
        ASSERT_EQ(le(zip, at, 4), 0x04034b50u) << name;
        EXPECT_EQ(le(zip, at + 4, 2), 20u) << "version needed";
        uint32_t flags = le(zip, at + 6, 2);
        EXPECT_EQ(flags & 0x0008, 0u) << "no data descriptor";
        bool high = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
        EXPECT_EQ((flags & 0x0800) != 0, high) << name;
        EXPECT_EQ(le(zip, at + 8, 2), 8u) << "deflate";
        EXPECT_EQ(le(zip, at + 10, 2), 0u) << "time";
        // A DOS date is (year - 1980) << 9 | month << 5 | day, so 1980-01-01 is 0 | 32 | 1 = 0x21.
        EXPECT_EQ(le(zip, at + 12, 2), 0x21u) << "date";
        EXPECT_EQ(le(zip, at + 22, 4), bytes.size()) << "uncompressed size in the local header";
        uint32_t csize = le(zip, at + 18, 4);
        uint32_t name_len = le(zip, at + 26, 2);
        EXPECT_EQ(le(zip, at + 28, 2), 0u) << "no extra field";
        EXPECT_EQ(zip.substr(at + 30, name_len), name);
        // The next header follows the 30 fixed bytes, the name and the compressed data directly,
        // which holds only because the checks above rule out an extra field and a data descriptor.
        at += 30 + name_len + csize;
    }
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u) << "central directory follows the last entry";
}

TEST(ZipArchive, DirectoryFieldsAndReadBack) {
    std::string zip = build(kEntries);
    auto reader = ZipReader::open(zip);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->entry_count(), kEntries.size());
    for (size_t i = 0; i < kEntries.size(); ++i) {
        auto info = reader->entry_at(i);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->name, kEntries[i].first);
        // The high byte 3 means Unix, which makes the upper 16 bits of the external attributes a
        // file mode; the low byte 0x14 is 20, format version 2.0.
        EXPECT_EQ(info->version_made_by, 0x0314);
        EXPECT_EQ(info->external_attributes, 0100644u << 16);
        EXPECT_EQ(info->dos_time, 0x00210000u);
        EXPECT_FALSE(info->is_special_unix_file());
        auto bytes = reader->read_entry(1 << 20);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, kEntries[i].second);
    }
    auto found = reader->find_entry("audio/a.wav");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uncompressed_size, 100000u);
    EXPECT_EQ(reader->find_entry("audio/A.wav").error().kind, ZipError::Kind::FileNotFound);
    // Reading stops at the cap.
    ASSERT_TRUE(reader->find_entry("audio/a.wav"));
    auto capped = reader->read_entry(10);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 10u);
}

TEST(ZipArchive, SecondEntryOfTheSameNameIsRefused) {
    auto zip = ZipWriter::in_memory();
    ASSERT_TRUE(zip->start_entry("audio/a.wav"));
    auto again = zip->start_entry("audio/a.wav");
    ASSERT_FALSE(again);
    EXPECT_EQ(zip_error_text(again.error()),
              "invalid Zip archive: Duplicate filename: audio/a.wav");
}

TEST(ZipArchive, EmptyArchiveIsValid) {
    std::string zip = build({});
    auto reader = ZipReader::open(zip);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entry_count(), 0u);
}

TEST(ZipArchive, DamagedArchivesAreRefused) {
    std::string zip = build(kEntries);
    EXPECT_FALSE(ZipReader::open("not a zip at all"));
    // The end record is 22 bytes long when the archive has no comment, so cutting 10 bytes leaves
    // it incomplete.
    EXPECT_FALSE(ZipReader::open(zip.substr(0, zip.size() - 10)));

    // A flipped byte inside the data: the checksum (or the deflate stream) catches it.
    std::string damaged = zip;
    // Skips the 30 header bytes and the 12 of "library.json", then goes 5 bytes into the
    // compressed data. The directory stays intact, so open and entry_at still succeed and only
    // reading fails.
    damaged[30 + 12 + 5] ^= 0x5a;
    auto reader = ZipReader::open(damaged);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->entry_at(0));
    EXPECT_FALSE(reader->read_entry(1 << 20));
}

TEST(ZipArchive, PythonZipfileReadsTheArchive) {
    if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    test::TempDir dir;
    auto path = dir / "a.zip";
    test::write_bytes(path, build(kEntries));
    auto script = dir / "check.py";
    test::write_bytes(script, R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.create_system == 3, i.create_system
    assert i.create_version == 20 and i.extract_version == 20
    assert i.external_attr >> 16 == 0o100644, oct(i.external_attr)
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time
    assert i.compress_type == zipfile.ZIP_DEFLATED
    assert i.extra == b'' and i.comment == b''
    assert i.flag_bits & 0x8 == 0
names = [i.filename for i in z.infolist()]
assert names == ['library.json', 'audio/a.wav', 'notes/Привет-0190a3b4.md', 'empty.md'], names
assert z.read('audio/a.wav') == b'x' * 100000
assert z.comment == b''
)PY");
    std::string cmd = "python3 " + script.string() + " " + path.string();
    // A failed assert ends the script with a nonzero status, which is all that reaches this test.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace kesa::backup
