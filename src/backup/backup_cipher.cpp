/*
 * Seals an archive under a passphrase and opens it again. Both directions get the AES key from a
 * salt stored in the header, build the cipher through make_gcm and feed it the whole header as
 * associated data, so an altered header fails just as altered ciphertext does. Encryption must
 * complete the header before it derives the key; decryption checks the format and size before it
 * asks for one. Exceptions from Botan's random, scrypt and cipher calls are turned into
 * CryptoError here.
 */
#include "backup/backup_cipher.hpp"

#include <botan/aead.h>
#include <botan/exceptn.h>
#include <botan/scrypt.h>
#include <botan/system_rng.h>

#include <array>
#include <cstdint>
#include <exception>

#include "util/error.hpp"

namespace kesa::backup {

namespace {

// These lengths are part of the format: 14 magic bytes + 16 + 12 make the 42-byte header, and the
// 16-byte tag brings the overhead to 58. The constants in the header file must agree with them.
constexpr size_t kSaltBytes = 16;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// The scrypt parameters are not stored in the container. Changing one yields a different key, and
// existing backups would no longer open.
constexpr size_t kScryptN = 32768;
constexpr size_t kScryptR = 8;
constexpr size_t kScryptP = 1;

std::unexpected<CryptoError> cipher_failure(std::string text) {
    return std::unexpected(CryptoError::backup_cipher(std::move(text)));
}

// Scalar values of UTF-8 text: every byte that is not a continuation byte.
size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // An accented letter stored as 0xc3 0xa9 counts once, because its second byte lies in
        // 0x80..0xbf. The text is not checked for valid UTF-8.
        if (b < 0x80 || b > 0xbf)
            ++n;
    }
    return n;
}

const uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Fills the caller's key buffer in place. The passphrase is not normalized, so the same visible
// text in another Unicode form gives another key.
std::expected<void, CryptoError> derive_key(std::string_view passphrase, std::string_view salt,
                                            std::span<uint8_t, kBackupKeyBytes> key) {
    try {
        Botan::scrypt(key.data(), key.size(), passphrase.data(), passphrase.size(), bytes_of(salt),
                      salt.size(), kScryptN, kScryptR, kScryptP);
    } catch (const std::exception& e) {
        return cipher_failure(std::string("scrypt derive: ") + e.what());
    }
    return {};
}

// Keeps the key in a secure_vector, which wipes its memory when released.
std::expected<Botan::secure_vector<uint8_t>, CryptoError> derive_key(std::string_view passphrase,
                                                                     std::string_view salt) {
    Botan::secure_vector<uint8_t> key(kBackupKeyBytes);
    TRY_VOID(
        derive_key(passphrase, salt, std::span<uint8_t, kBackupKeyBytes>(key.data(), key.size())));
    return key;
}

std::expected<std::unique_ptr<Botan::AEAD_Mode>, CryptoError> make_gcm(
    Botan::Cipher_Dir direction, const Botan::secure_vector<uint8_t>& key) {
    try {
        // Throws when the algorithm is not available, so mode is never null below.
        auto mode = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", direction);
        mode->set_key(key);
        return mode;
    } catch (const std::exception& e) {
        return cipher_failure(std::string("aes init: ") + e.what());
    }
}

}  // namespace

std::expected<std::string, CryptoError> encrypt_backup_container(std::string_view archive,
                                                                 std::string_view passphrase) {
    // The minimum is in characters, not bytes: five two-byte letters are 10 bytes but are refused.
    // Only encryption applies this rule.
    if (count_chars(passphrase) < kMinPassphraseChars)
        return cipher_failure("Passphrase must be at least 10 characters");
    if (archive.size() > kMaxBackupArchiveBytes)
        return cipher_failure("Backup exceeds 512 MiB limit");

    std::string header(kBackupMagic);
    header.resize(kBackupHeaderBytes);
    try {
        // A new salt gives each backup its own key, and GCM must never see the same nonce twice
        // under one key.
        Botan::System_RNG rng;
        // The salt first, then the nonce.
        rng.randomize(reinterpret_cast<uint8_t*>(header.data()) + kBackupMagic.size(), kSaltBytes);
        rng.randomize(reinterpret_cast<uint8_t*>(header.data()) + kBackupMagic.size() + kSaltBytes,
                      kNonceBytes);
    } catch (const std::exception& e) {
        return cipher_failure(std::string("random source: ") + e.what());
    }
    // The salt and nonce are views into header, so it must not be resized or changed until the
    // encryption is done; its bytes are also the associated data.
    std::string_view salt = std::string_view(header).substr(kBackupMagic.size(), kSaltBytes);
    std::string_view nonce =
        std::string_view(header).substr(kBackupMagic.size() + kSaltBytes, kNonceBytes);

    auto key = derive_key(passphrase, salt);
    if (!key)
        return std::unexpected(key.error());
    auto gcm = make_gcm(Botan::ENCRYPTION, *key);
    if (!gcm)
        return std::unexpected(gcm.error());

    Botan::secure_vector<uint8_t> buffer;
    try {
        // finish appends the tag to the buffer. Reserving room for it avoids a reallocation that
        // would copy the data again.
        buffer.reserve(archive.size() + kTagBytes);
        buffer.assign(bytes_of(archive), bytes_of(archive) + archive.size());
        (*gcm)->set_associated_data(bytes_of(header), header.size());
        (*gcm)->start(bytes_of(nonce), nonce.size());
        (*gcm)->finish(buffer);
    } catch (const std::exception& e) {
        return cipher_failure(std::string("aes encrypt: ") + e.what());
    }
    std::string out;
    out.reserve(header.size() + buffer.size());
    // The header stays unencrypted because the reader needs the salt and nonce before it can have
    // a key.
    out.append(header);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    return out;
}

std::expected<std::string, CryptoError> decrypt_backup_container(std::string_view container,
                                                                 std::string_view passphrase) {
    // The lambda holds only a view of the passphrase, which is enough because the key is derived
    // before this call returns. A passphrase that is too short gets no message of its own here; it
    // fails at the tag like any wrong one.
    return open_backup_container(
        container, [passphrase](std::string_view salt, std::span<uint8_t, kBackupKeyBytes> key) {
            return derive_key(passphrase, salt, key);
        });
}

std::expected<std::string, CryptoError> open_backup_container(std::string_view container,
                                                              const BackupKeySource& key_for_salt) {
    // 58 bytes is the container of an empty archive. With at least that many, the substr calls
    // below stay in range and sealed always has room for a tag.
    if (container.size() < kBackupOverheadBytes || !container.starts_with(kBackupMagic))
        return cipher_failure("Unknown backup format");
    if (container.size() > kMaxBackupContainerBytes)
        return cipher_failure("Backup exceeds 512 MiB limit");

    std::string_view header = container.substr(0, kBackupHeaderBytes);
    std::string_view salt = container.substr(kBackupMagic.size(), kSaltBytes);
    std::string_view nonce = container.substr(kBackupMagic.size() + kSaltBytes, kNonceBytes);
    std::string_view sealed = container.substr(kBackupHeaderBytes);

    Botan::secure_vector<uint8_t> key(kBackupKeyBytes);
    if (auto derived =
            key_for_salt(salt, std::span<uint8_t, kBackupKeyBytes>(key.data(), key.size()));
        !derived)
        return std::unexpected(derived.error());
    auto gcm = make_gcm(Botan::DECRYPTION, key);
    if (!gcm)
        return std::unexpected(gcm.error());

    Botan::secure_vector<uint8_t> buffer;
    try {
        buffer.assign(bytes_of(sealed), bytes_of(sealed) + sealed.size());
        (*gcm)->set_associated_data(bytes_of(header), header.size());
        (*gcm)->start(bytes_of(nonce), nonce.size());
        (*gcm)->finish(buffer);
    } catch (const Botan::Invalid_Authentication_Tag&) {
        // This handler must come before the general one, which would also match. GCM cannot tell a
        // wrong key from altered data, so the message names both.
        return cipher_failure("Wrong passphrase or damaged backup archive");
    } catch (const std::exception& e) {
        return cipher_failure(std::string("aes decrypt: ") + e.what());
    }
    // Reached only after finish has verified the tag and removed it, so the buffer holds just the
    // archive.
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

}  // namespace kesa::backup
