/*
 * Checks the encrypted container that wraps a backup archive: sealing and opening it again, its
 * byte layout, the passphrase rule, the size limits, and which error each kind of damage gives.
 * Most tests seal an archive with kPass, change the container or the passphrase, and compare the
 * text of the error. Those texts also fix the order of the checks, because some inputs break two
 * rules at once. The size tests hold buffers of more than 512 MiB in memory.
 */
#include <gtest/gtest.h>

#include "backup/backup_cipher.hpp"

namespace kesa::backup {
namespace {

constexpr std::string_view kPass = "correct horse battery";

// For calls that must fail. A success is reported here, and the empty string it returns then
// differs from the expected message as well.
std::string cipher_error(const std::expected<std::string, CryptoError>& r) {
    EXPECT_FALSE(r);
    return r ? std::string() : format_crypto_error(r.error());
}

TEST(BackupCipher, RoundTripAndLayout) {
    std::string archive = "PK\x05\x06 some archive bytes";
    auto sealed = encrypt_backup_container(archive, kPass);
    ASSERT_TRUE(sealed);
    // The overhead is fixed: 14 bytes of magic, 16 of salt, 12 of nonce and 16 of tag make 58.
    EXPECT_EQ(sealed->size(), archive.size() + 58);
    EXPECT_TRUE(sealed->starts_with(std::string_view("KESA-BACKUP-1\n", 14)));
    auto opened = decrypt_backup_container(*sealed, kPass);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, archive);

    // Fresh salt and nonce every time.
    auto again = encrypt_backup_container(archive, kPass);
    ASSERT_TRUE(again);
    // Bytes 14 to 41 are the salt and the nonce, 28 in all.
    EXPECT_NE(sealed->substr(14, 28), again->substr(14, 28));
    EXPECT_EQ(decrypt_backup_container(*again, kPass).value_or(""), archive);
}

TEST(BackupCipher, EmptyArchive) {
    auto sealed = encrypt_backup_container("", kPass);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 58u);
    auto opened = decrypt_backup_container(*sealed, kPass);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "");
}

TEST(BackupCipher, PassphraseLength) {
    // The length is counted in code points, not bytes: ten Cyrillic letters pass and five emoji
    // fail, though both take 20 bytes. Spaces count like other characters and are not trimmed.
    struct Case {
        std::string passphrase;
        bool accepted;
    } cases[] = {
        {"123456789", false},
        {"1234567890", true},
        {"         x", true},
        {"абвгдеёжзи", true},                                           // 10 letters, 20 bytes
        {"\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604", false},  // 5 chars, 20 bytes
    };
    for (const auto& c : cases) {
        auto r = encrypt_backup_container("x", c.passphrase);
        EXPECT_EQ(r.has_value(), c.accepted) << c.passphrase;
        if (!c.accepted) {
            EXPECT_EQ(cipher_error(r),
                      "backup cipher error: Passphrase must be at least 10 characters");
        }
    }
}

TEST(BackupCipher, TamperingAndWrongPassphraseAreRefused) {
    auto sealed = encrypt_backup_container("the archive", kPass);
    ASSERT_TRUE(sealed);
    const std::string wrong = "backup cipher error: Wrong passphrase or damaged backup archive";
    // One byte each of salt, nonce, ciphertext and tag.
    for (size_t at : {14ul, 29ul, 30ul, 41ul, 42ul, sealed->size() - 17, sealed->size() - 1}) {
        std::string damaged = *sealed;
        // Flips a single bit. The offsets are the first and last byte of the salt (14, 29) and of
        // the nonce (30, 41), the first and last of the ciphertext (42, size - 17), and the last
        // of the tag.
        damaged[at] ^= 0x01;
        EXPECT_EQ(cipher_error(decrypt_backup_container(damaged, kPass)), wrong) << at;
    }
    EXPECT_EQ(cipher_error(decrypt_backup_container(*sealed, "correct horse battery ")), wrong);
    // The minimum length applies to sealing only. On opening, a short passphrase is simply a wrong
    // one.
    EXPECT_EQ(cipher_error(decrypt_backup_container(*sealed, "short")), wrong);

    std::string bad_magic = *sealed;
    bad_magic[3] = 'X';
    EXPECT_EQ(cipher_error(decrypt_backup_container(bad_magic, kPass)),
              "backup cipher error: Unknown backup format");
    // 57 bytes cannot hold the fixed parts, so the input is refused as a format error although its
    // magic is intact.
    EXPECT_EQ(cipher_error(decrypt_backup_container(sealed->substr(0, 57), kPass)),
              "backup cipher error: Unknown backup format");
    EXPECT_EQ(cipher_error(decrypt_backup_container(std::string(100, 'K'), kPass)),
              "backup cipher error: Unknown backup format");
    // Truncated but still 58 bytes or more: the tag no longer matches.
    EXPECT_EQ(cipher_error(decrypt_backup_container(sealed->substr(0, sealed->size() - 1), kPass)),
              wrong);
}

TEST(BackupCipher, SizeLimits) {
    // The passphrase is checked first, then the size, both before anything is derived.
    std::string too_big(kMaxBackupArchiveBytes + 1, '\0');
    EXPECT_EQ(cipher_error(encrypt_backup_container(too_big, "short")),
              "backup cipher error: Passphrase must be at least 10 characters");
    EXPECT_EQ(cipher_error(encrypt_backup_container(too_big, kPass)),
              "backup cipher error: Backup exceeds 512 MiB limit");

    too_big.resize(kMaxBackupContainerBytes + 1);
    // Gives the oversized buffer a valid start, so its size is the one thing wrong with it.
    too_big.replace(0, kBackupMagic.size(), kBackupMagic);
    EXPECT_EQ(cipher_error(decrypt_backup_container(too_big, kPass)),
              "backup cipher error: Backup exceeds 512 MiB limit");
    // Now both the magic and the size are wrong, and the format error wins: the magic is checked
    // first.
    too_big[0] = 'x';
    EXPECT_EQ(cipher_error(decrypt_backup_container(too_big, kPass)),
              "backup cipher error: Unknown backup format");
}

TEST(BackupCipher, ArchiveOfExactlyTheLimitIsSealed) {
    std::string archive(kMaxBackupArchiveBytes, '\x5a');
    auto sealed = encrypt_backup_container(archive, kPass);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kMaxBackupContainerBytes);
    // Releases the 512 MiB of input before decryption needs as much again for its result. clear
    // alone would keep the memory.
    archive.clear();
    archive.shrink_to_fit();
    auto opened = decrypt_backup_container(*sealed, kPass);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), kMaxBackupArchiveBytes);
    EXPECT_EQ((*opened)[kMaxBackupArchiveBytes - 1], '\x5a');
}

}  // namespace
}  // namespace kesa::backup
