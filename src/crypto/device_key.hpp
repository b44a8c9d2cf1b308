// The device key: one ECDSA P-256 key per data folder, kept in device-p256.key as "DPAPI1"
// followed by the protected PKCS#8 document (see key_protection.hpp). The key is read and
// unprotected anew for every use; nothing is cached between calls.
//
// Loads and signatures may run concurrently on any thread. Creating and replacing the key are
// serialised within the process, so two first users never write two different keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/crypto_error.hpp"
#include "crypto/key_protection.hpp"

namespace kesa::crypto {

// The private scalar d (big-endian, 32 bytes) and the uncompressed public point 0x04 || X || Y.
// The scalar is wiped when the key is destroyed.
class DeviceKey {
  public:
    DeviceKey() = default;
    DeviceKey(const std::array<uint8_t, 32>& scalar, const std::array<uint8_t, 65>& point)
        : scalar_(scalar), point_(point) {}
    DeviceKey(const DeviceKey&) = default;
    DeviceKey& operator=(const DeviceKey&) = default;
    ~DeviceKey();

    const std::array<uint8_t, 32>& scalar() const { return scalar_; }
    const std::array<uint8_t, 65>& public_point() const { return point_; }

  private:
    std::array<uint8_t, 32> scalar_{};
    std::array<uint8_t, 65> point_{};
};

// The key at path; when no regular file is there, a new key is made, protected and stored
// (missing folders are created; the file is written 0600 through the temporary name).
std::expected<DeviceKey, CryptoError> load_or_create_device_key(const std::filesystem::path& path,
                                                                const KeyProtection& protection);
std::expected<DeviceKey, CryptoError> load_or_create_device_key(const std::filesystem::path& path);

// Base64 of the DER ECDSA signature over SHA-256 of message, with the RFC 6979 nonce.
std::expected<std::string, CryptoError> sign_with_device_key(const std::filesystem::path& path,
                                                             std::string_view message,
                                                             const KeyProtection& protection);
std::expected<std::string, CryptoError> sign_with_device_key(const std::filesystem::path& path,
                                                             std::string_view message);

// Base64 of the 91-byte SubjectPublicKeyInfo DER.
std::expected<std::string, CryptoError> device_public_key_spki(const std::filesystem::path& path,
                                                               const KeyProtection& protection);
std::expected<std::string, CryptoError> device_public_key_spki(const std::filesystem::path& path);

// Makes a new key and renames it over whatever is at path, so the old key is in place until
// the new one is stored. An error leaves the old file as it was.
std::expected<DeviceKey, CryptoError> replace_device_key(const std::filesystem::path& path,
                                                         const KeyProtection& protection);

// Building blocks of the file format.
// The 138-byte PKCS#8 PrivateKeyInfo of the scalar (which must satisfy 0 < d < n).
std::expected<std::string, CryptoError> encode_device_key_pkcs8(const std::array<uint8_t, 32>& d);
// Decodes a P-256 PKCS#8 document; the error is the decoder's message.
std::expected<DeviceKey, std::string> decode_device_key_pkcs8(std::string_view der);
// Protects the document and stores "DPAPI1" + blob at path through the temporary name.
std::expected<void, CryptoError> write_device_key_file(const std::filesystem::path& path,
                                                       std::string_view pkcs8,
                                                       const KeyProtection& protection);
// The path with its extension replaced by "tmp" (device-p256.tmp).
std::filesystem::path temporary_key_path(const std::filesystem::path& path);
// A random draw is a usable scalar only when it is neither zero nor at least the group order.
bool is_valid_scalar(const std::array<uint8_t, 32>& draw);
// The SubjectPublicKeyInfo DER of an uncompressed point.
std::string encode_spki(const std::array<uint8_t, 65>& point);

}  // namespace kesa::crypto
