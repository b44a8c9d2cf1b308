// The encrypted backup container: any file either opens or fails with one of the container's
// texts, and nothing of the plaintext leaks out of a failure.
//
// The reader runs with a cheap stand-in for its scrypt derivation (a second or more per input
// under the sanitizers, which would make every input a timeout); the derivation itself reads
// nothing from outside but the fixed-size salt.

#include <cstring>

#include "backup/backup_cipher.hpp"
#include "fuzz_support.hpp"

using namespace kesa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view container = fuzz::as_text(data, size);
    bool derived = false;
    auto archive = backup::open_backup_container(
        container, [&](std::string_view salt, std::span<uint8_t, backup::kBackupKeyBytes> key) {
            fuzz::require(salt.size() == 16, "the salt is 16 bytes");
            derived = true;
            for (size_t i = 0; i < key.size(); ++i)
                key[i] = static_cast<uint8_t>(salt[i % salt.size()] ^ i);
            return std::expected<void, backup::CryptoError>{};
        });
    if (!archive) {
        std::string text = backup::format_crypto_error(archive.error());
        fuzz::require(text == "backup cipher error: Unknown backup format" ||
                          text == "backup cipher error: Backup exceeds 512 MiB limit" ||
                          text == "backup cipher error: Wrong passphrase or damaged backup archive",
                      "a failure is one of the container's texts");
        fuzz::require(derived == (text.ends_with("damaged backup archive")),
                      "the key is derived only for a well-formed container");
        return 0;
    }
    fuzz::require(archive->size() + backup::kBackupOverheadBytes == container.size(),
                  "the archive is the container less its overhead");
    return 0;
}
