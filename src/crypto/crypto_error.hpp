// CryptoError: the failure of key and cipher work (the device key, its protection at rest and
// the backup cipher). Each case carries the detail that follows its display prefix.
#pragma once

#include <string>

namespace kesa::crypto {

struct CryptoError {
    enum class Kind { Io, Key, BackupCipher };
    Kind kind = Kind::Key;
    // Io: the operating system's description ("No such file or directory (os error 2)");
    // Key and BackupCipher: the text of the case.
    std::string detail;

    static CryptoError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static CryptoError key(std::string detail) { return {Kind::Key, std::move(detail)}; }
    static CryptoError backup_cipher(std::string detail) {
        return {Kind::BackupCipher, std::move(detail)};
    }
    bool operator==(const CryptoError&) const = default;
};

// "io error: ...", "key error: ..." or "backup cipher error: ...".
inline std::string format_crypto_error(const CryptoError& e) {
    switch (e.kind) {
        case CryptoError::Kind::Io:
            return "io error: " + e.detail;
        case CryptoError::Kind::Key:
            return "key error: " + e.detail;
        case CryptoError::Kind::BackupCipher:
            return "backup cipher error: " + e.detail;
    }
    return e.detail;
}

}  // namespace kesa::crypto
