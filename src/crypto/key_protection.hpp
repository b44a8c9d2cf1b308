// Protection of the device key at rest, standing in for the user-bound data protection of other
// platforms. A protected blob is AES-256-GCM (12-byte nonce, ciphertext, 16-byte tag) under a
// per-user wrapping key. The wrapping key lives in the Secret Service (libsecret) when one
// answers, else in a 0600 file under $XDG_CONFIG_HOME/Kesa/, never in the data folder.
//
// Unprotecting tries the key of every store, so a blob made while one store was unavailable
// still opens when it answers again. Creating a wrapping key is serialised within the process.
// All functions are safe from any thread; the Secret Service calls block.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesa::crypto {

// One place a wrapping key (32 raw bytes) can be kept.
class WrappingKeyStore {
  public:
    virtual ~WrappingKeyStore() = default;
    // The stored key; nullopt when there is none or the store does not answer.
    virtual std::optional<std::string> load() = 0;
    // Stores a new key; false when the store does not answer or refuses. Never replaces a key
    // already stored: then load() gives the existing one.
    virtual bool save(const std::string& key) = 0;
};

// The Secret Service item with the attributes application=<application>, purpose=device-key-wrap,
// stored in the given collection ("default" normally; "session" keeps it in memory only).
std::shared_ptr<WrappingKeyStore> secret_service_key_store(std::string application,
                                                           std::string collection = "default");
// A 0600 file, created with its folder (0700) on first save; an existing folder is narrowed to
// 0700 at every load and save (a link there is followed, never changed).
std::shared_ptr<WrappingKeyStore> file_key_store(std::filesystem::path path);

// $XDG_CONFIG_HOME/Kesa/device-key-wrap.key ($HOME/.config when XDG_CONFIG_HOME is unset or
// relative).
std::filesystem::path default_wrapping_key_path();

class KeyProtection {
  public:
    // Stores in order of preference; a new wrapping key goes to the first that takes it.
    explicit KeyProtection(std::vector<std::shared_ptr<WrappingKeyStore>> stores);

    // nullopt when no wrapping key can be found or created.
    std::optional<std::string> protect(std::string_view plain) const;
    // nullopt when no stored wrapping key opens the blob.
    std::optional<std::string> unprotect(std::string_view blob) const;

  private:
    std::vector<std::shared_ptr<WrappingKeyStore>> stores_;
};

// The Secret Service (when a session bus is present), then the wrapping-key file; the
// environment is read at each call.
std::shared_ptr<const KeyProtection> default_key_protection();

// Overwrites the bytes with zeros before the text is released.
void secure_wipe(std::string& bytes);

}  // namespace kesa::crypto
