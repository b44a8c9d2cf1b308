// The encrypted backup container: "KESA-BACKUP-1\n", a 16-byte scrypt salt, a 12-byte nonce,
// then the AES-256-GCM ciphertext of the archive and its 16-byte tag, with the 42-byte header as
// associated data. Key: scrypt (N 32768, r 8, p 1) of the passphrase bytes as given.
//
// Both operations work on whole buffers in memory, keep no state and may run on any thread;
// each derivation costs about 32 MiB and noticeable processor time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto_error.hpp"

namespace kesa::backup {

// The failure of key and cipher work, shared with the device key: every failure here is the
// BackupCipher case.
using crypto::CryptoError;
using crypto::format_crypto_error;

inline constexpr std::string_view kBackupMagic{"KESA-BACKUP-1\n", 14};
inline constexpr size_t kBackupHeaderBytes = 42;
inline constexpr size_t kBackupOverheadBytes = 58;
inline constexpr size_t kMaxBackupArchiveBytes = 536870912;
inline constexpr size_t kMaxBackupContainerBytes = kMaxBackupArchiveBytes + kBackupOverheadBytes;
inline constexpr size_t kMinPassphraseChars = 10;

// The container of archive (archive length + 58 bytes). Fails with "Passphrase must be at least
// 10 characters" or "Backup exceeds 512 MiB limit" before any random bytes are drawn.
std::expected<std::string, CryptoError> encrypt_backup_container(std::string_view archive,
                                                                 std::string_view passphrase);

// The archive inside a container. Fails with "Unknown backup format", "Backup exceeds 512 MiB
// limit" or "Wrong passphrase or damaged backup archive"; no plaintext is returned on failure.
std::expected<std::string, CryptoError> decrypt_backup_container(std::string_view container,
                                                                 std::string_view passphrase);

inline constexpr size_t kBackupKeyBytes = 32;

// Writes the key of a container, from its salt, into the reader's wiped buffer.
using BackupKeySource = std::function<std::expected<void, CryptoError>(
    std::string_view salt, std::span<uint8_t, kBackupKeyBytes> key)>;

// decrypt_backup_container with the key from key_for_salt instead of scrypt of a passphrase: the
// reading of the container without its deliberately slow derivation (the fuzzer's seam).
std::expected<std::string, CryptoError> open_backup_container(std::string_view container,
                                                              const BackupKeySource& key_for_salt);

}  // namespace kesa::backup
