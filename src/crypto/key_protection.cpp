/*
 * Seals the device key document with AES-256-GCM under a 32-byte wrapping key and opens it again.
 * KeyProtection walks an ordered list of stores: protect uses the first key that loads, and only
 * when none does it makes one, saves it and reads it back. unprotect tries the key of one store
 * after another until one authenticates the blob. One kind of store talks to libsecret, the other
 * keeps a raw file. A store that fails answers nullopt or false, so the walk goes on to the next.
 */
#include "crypto/key_protection.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/aead.h>
#include <botan/base64.h>
#include <botan/system_rng.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "util/files.hpp"
#include "util/user_dirs.hpp"

namespace kesa::crypto {

namespace {

// Sizes in bytes. A blob is 28 bytes longer than its plain text: a 138-byte document becomes 12 +
// 138 + 16 = 166 bytes.
constexpr size_t kWrapKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Fed into the tag by both seal and open_sealed but not stored in the blob, so changing this text
// makes existing blobs fail to open.
constexpr std::string_view kAssociatedData = "kesa device key";

// One mutex for the whole process rather than one per KeyProtection, because separate objects can
// use the same stores. The local static is initialised once even when threads race to the first
// call.
std::mutex& creation_mutex() {
    static std::mutex m;
    return m;
}

// The schema name takes part in lookups, so renaming it hides keys already stored. The entry with
// the null name ends the attribute list.
const SecretSchema* wrap_schema() {
    static const SecretSchema schema = {"app.kesa.desktop.WrappingKey",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Without a session bus GDBus may try to autolaunch one; a missing bus means no Secret Service.
bool session_bus_present() {
    // An empty variable counts as unset. A non-empty address is accepted without connecting to it.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    // The fallback is the socket named bus in the runtime folder; a file of another type there
    // does not count.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st;
        std::string bus = std::string(runtime) + "/bus";
        return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}

// Keeps the key as base64 text, because libsecret passwords are null-terminated strings and raw
// key bytes may contain zeros. The two attributes identify the item; the collection matters only
// when saving.
class SecretServiceStore final : public WrappingKeyStore {
  public:
    SecretServiceStore(std::string application, std::string collection)
        : application_(std::move(application)), collection_(std::move(collection)) {}

    std::optional<std::string> load() override {
        if (!session_bus_present())
            return std::nullopt;
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(wrap_schema(), nullptr, &error, "application",
                                                    application_.c_str(), "purpose",
                                                    "device-key-wrap", nullptr);
        // A failed lookup and a missing item both leave secret null, so they end alike as nullopt;
        // the error only has to be freed.
        if (error)
            g_error_free(error);
        if (!secret)
            return std::nullopt;
        std::optional<std::string> key;
        // Text that is not base64 makes the decoder throw, and another decoded length is ignored;
        // both count as no key. Catching here also lets the secret be freed below.
        try {
            auto bytes = Botan::base64_decode(std::string(secret));
            if (bytes.size() == kWrapKeySize)
                key.emplace(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
        }
        secret_password_free(secret);
        return key;
    }

    bool save(const std::string& key) override {
        if (!session_bus_present())
            return false;
        std::string text =
            Botan::base64_encode(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(
            wrap_schema(), collection_.c_str(), "Kesa device key protection", text.c_str(), nullptr,
            &error, "application", application_.c_str(), "purpose", "device-key-wrap", nullptr);
        // The base64 text is a second copy of the key, wiped whether or not the store accepted it.
        secure_wipe(text);
        if (error)
            g_error_free(error);
        return ok;
    }

  private:
    std::string application_;
    std::string collection_;
};

// The file holds the 32 raw bytes with no header, so its length alone tells whether it can be a
// key.
class FileStore final : public WrappingKeyStore {
  public:
    explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

    std::optional<std::string> load() override {
        // Another user who may write the folder may remove or replace the key: a folder left
        // wider by an older version, or made by hand, is narrowed before the key is trusted.
        if (path_.has_parent_path())
            (void)make_private(path_.parent_path());
        // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link; links in the
        // folders above are still followed.
        int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        struct stat st;
        std::optional<std::string> key;
        // The checks use the open descriptor, so they describe the very file that is read even if
        // the path is renamed meanwhile.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(kWrapKeySize)) {
            std::string bytes(kWrapKeySize, '\0');
            size_t got = 0;
            // A read may return less than asked, for example 20 bytes and then 12. An interrupted
            // call is repeated; end of file or an error leaves got below 32 and the part read is
            // wiped.
            while (got < kWrapKeySize) {
                ssize_t n = ::read(fd, bytes.data() + got, kWrapKeySize - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got == kWrapKeySize)
                key = std::move(bytes);
            else
                secure_wipe(bytes);
        }
        ::close(fd);
        return key;
    }

    // Written to a private temporary name and linked into place, so a concurrent creator in
    // another process can never see a half-written key and an existing key is never replaced.
    bool save(const std::string& key) override {
        if (!path_.has_parent_path() || !create_private_dirs(path_.parent_path()))
            return false;
        // The temporary file sits in the target folder because a hard link cannot cross file
        // systems. mkstemp fills in the six X characters.
        std::string tmp = path_.string() + ".XXXXXX";
        int fd = ::mkstemp(tmp.data());
        if (fd < 0)
            return false;
        ::fchmod(fd, 0600);
        // A short write counts as failure. The sync comes before the link, so the final name is
        // not given to contents that have yet to reach the disk.
        bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                  ::fsync(fd) == 0;
        ::close(fd);
        // EEXIST counts as success because protect loads the stored key afterwards instead of
        // using the one it offered.
        if (ok)
            ok = ::link(tmp.c_str(), path_.c_str()) == 0 || errno == EEXIST;
        ::unlink(tmp.c_str());
        return ok;
    }

  private:
    std::filesystem::path path_;
};

std::optional<std::string> seal(const std::string& wrap_key, std::string_view plain) {
    try {
        auto cipher = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::ENCRYPTION);
        cipher->set_key(reinterpret_cast<const uint8_t*>(wrap_key.data()), wrap_key.size());
        cipher->set_associated_data(reinterpret_cast<const uint8_t*>(kAssociatedData.data()),
                                    kAssociatedData.size());
        uint8_t nonce[kNonceSize];
        // Each call draws a new nonce: GCM loses its protection when a nonce repeats under the
        // same key.
        Botan::system_rng().randomize(nonce, sizeof nonce);
        cipher->start(nonce, sizeof nonce);
        Botan::secure_vector<uint8_t> buf(plain.begin(), plain.end());
        // Encrypts in place and appends the tag, so buf grows by 16 bytes.
        cipher->finish(buf);
        std::string out(reinterpret_cast<const char*>(nonce), sizeof nonce);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> open_sealed(const std::string& wrap_key, std::string_view blob) {
    // The minimum also keeps the slice at offset 12 in range. A blob of exactly 28 bytes can open
    // to an empty text.
    if (blob.size() < kNonceSize + kTagSize)
        return std::nullopt;
    try {
        auto cipher = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::DECRYPTION);
        cipher->set_key(reinterpret_cast<const uint8_t*>(wrap_key.data()), wrap_key.size());
        cipher->set_associated_data(reinterpret_cast<const uint8_t*>(kAssociatedData.data()),
                                    kAssociatedData.size());
        cipher->start(reinterpret_cast<const uint8_t*>(blob.data()), kNonceSize);
        Botan::secure_vector<uint8_t> buf(blob.begin() + kNonceSize, blob.end());
        // Throws when the tag does not match, so a wrong key and an altered blob both give
        // nullopt.
        cipher->finish(buf);
        return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// explicit_bzero is not optimised away as a plain memset before release may be. It covers size()
// bytes, so wipe before shortening the string.
void secure_wipe(std::string& bytes) {
    if (!bytes.empty())
        ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

std::shared_ptr<WrappingKeyStore> secret_service_key_store(std::string application,
                                                           std::string collection) {
    return std::make_shared<SecretServiceStore>(std::move(application), std::move(collection));
}

std::shared_ptr<WrappingKeyStore> file_key_store(std::filesystem::path path) {
    return std::make_shared<FileStore>(std::move(path));
}

std::filesystem::path default_wrapping_key_path() {
    // Without a home the file store fails, and the key lives in the Secret Service or nowhere.
    std::filesystem::path base =
        xdg_base_dir("XDG_CONFIG_HOME", ".config").value_or("/nonexistent");
    return base / "Kesa" / "device-key-wrap.key";
}

KeyProtection::KeyProtection(std::vector<std::shared_ptr<WrappingKeyStore>> stores)
    : stores_(std::move(stores)) {}

std::optional<std::string> KeyProtection::protect(std::string_view plain) const {
    // Held from the first lookup to the sealing, so two threads that find no key cannot both
    // create one.
    std::lock_guard lock(creation_mutex());
    for (const auto& store : stores_) {
        if (auto key = store->load()) {
            // The first key found decides: if sealing under it fails, later stores are not tried.
            auto sealed = seal(*key, plain);
            secure_wipe(*key);
            return sealed;
        }
    }
    std::string key(kWrapKeySize, '\0');
    try {
        Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(key.data()), key.size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const auto& store : stores_) {
        if (!store->save(key))
            continue;
        // Another process may have stored its key first; seal under whatever is stored now.
        auto stored = store->load();
        secure_wipe(key);
        // A key that cannot be read back is not used, since a blob sealed under it might never
        // open again.
        if (!stored)
            return std::nullopt;
        auto sealed = seal(*stored, plain);
        secure_wipe(*stored);
        return sealed;
    }
    secure_wipe(key);
    return std::nullopt;
}

std::optional<std::string> KeyProtection::unprotect(std::string_view blob) const {
    // Takes no lock, as nothing is created here. A key that loads but does not open the blob is
    // passed over like a missing one.
    for (const auto& store : stores_) {
        auto key = store->load();
        if (!key)
            continue;
        auto plain = open_sealed(*key, blob);
        secure_wipe(*key);
        if (plain)
            return plain;
    }
    return std::nullopt;
}

std::shared_ptr<const KeyProtection> default_key_protection() {
    return std::make_shared<const KeyProtection>(std::vector<std::shared_ptr<WrappingKeyStore>>{
        secret_service_key_store("app.kesa.desktop"), file_key_store(default_wrapping_key_path())});
}

}  // namespace kesa::crypto
