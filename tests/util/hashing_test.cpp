/*
 * Checks that SHA-256 of bytes in memory and of the same bytes in a file gives the same hex text.
 * One case table feeds both forms; the other tests cover a file still open for writing and a path
 * that cannot be opened.
 */
#include "util/hashing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace kesa {
namespace {

TEST(Hashing, GivesLowerCaseHexOfBytesAndFiles) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;  // nullptr: only compared with the file form
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"one buffer", std::string(65536, 'a'), nullptr},
        {"one buffer and a byte", std::string(65537, 'b'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = sha256_hex(c.bytes);
        EXPECT_TRUE(is_sha256_hex(memory)) << memory;
        if (c.expected) {
            EXPECT_EQ(memory, c.expected);
        }
        auto path = dir / c.name;
        ASSERT_TRUE(replace_file(path, c.bytes));
        // A failed read becomes "error", which no digest equals, so it shows as a mismatch.
        EXPECT_EQ(sha256_file_hex(path).value_or("error"), memory);
    }
}

TEST(Hashing, HashesAFileHeldOpenForWriting) {
    test::TempDir dir;
    std::ofstream writer(dir / "open.wav", std::ios::binary);
    writer << "RIFF";
    // Without the flush the four bytes could still sit in the stream's buffer, and the file would
    // hash as empty.
    writer.flush();
    EXPECT_EQ(sha256_file_hex(dir / "open.wav").value_or(""), sha256_hex("RIFF"));
}

TEST(Hashing, MissingFileGivesTheOpenError) {
    auto result = sha256_file_hex("/nonexistent/kesa/file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kesa
