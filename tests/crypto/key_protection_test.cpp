/*
 * Checks that what protect wraps comes back from unprotect, with the wrapping key kept in a file,
 * in an in-memory store the test controls or in the desktop's Secret Service. A protection is
 * given an ordered list of stores, and the tests watch which one ends up holding the key, what the
 * file and its folder look like, and where the default file lies. The environment and the current
 * folder belong to the whole process, so the tests that change them put them back before later
 * ones run.
 */
#include "crypto/key_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/scoped_env.hpp"
#include "test_keys.hpp"

namespace kesa::crypto {
namespace {

using test::TempDir;

// A store whose answers the test sets.
struct ScriptedStore : WrappingKeyStore {
    std::optional<std::string> key;
    bool answers = true;
    std::optional<std::string> load() override { return answers ? key : std::nullopt; }
    // Returns true even when a key is already held, and then keeps the old one: after save("a")
    // and save("b"), load still gives "a". A true result therefore doesn't tell the caller which
    // key is in force.
    bool save(const std::string& k) override {
        if (!answers)
            return false;
        if (!key)
            key = k;
        return true;
    }
};

// Gives 0 when the path can't be read, so a missing file fails a comparison with 0600 or 0700. The
// mask drops the file type bits: 0100600 becomes 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(KeyProtection, FileStoreRoundTripsAndKeepsTheKeyPrivate) {
    TempDir dir;
    auto wrap = dir / "config/Kesa/device-key-wrap.key";
    auto protection = test::file_protection(wrap);
    auto blob = protection->protect("secret document");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find("secret"), std::string::npos);
    EXPECT_EQ(mode_of(wrap), 0600u);
    EXPECT_EQ(mode_of(wrap.parent_path()), 0700u);
    EXPECT_EQ(std::filesystem::file_size(wrap), 32u);
    EXPECT_EQ(protection->unprotect(*blob).value_or(""), "secret document");
    // A second protection over the same file finds the same key.
    EXPECT_EQ(test::file_protection(wrap)->unprotect(*blob).value_or(""), "secret document");

    // One flipped bit in the middle byte must be enough to refuse the blob, not to return altered
    // text.
    std::string tampered = *blob;
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_FALSE(protection->unprotect(tampered));
    EXPECT_FALSE(protection->unprotect(""));
    // A store at another path doesn't hold the key the blob was made with.
    EXPECT_FALSE(test::file_protection(dir / "other/key")->unprotect(*blob));
}

// A key folder left open to others (by an older version, or by hand) would let another user
// remove or replace the key: it is narrowed whether the key is made in it or read from it.
TEST(KeyProtection, FileStoreNarrowsAnOpenKeyFolder) {
    for (bool key_exists : {false, true}) {
        SCOPED_TRACE(key_exists ? "key read" : "key made");
        TempDir dir;
        auto wrap = dir / "config/Kesa/device-key-wrap.key";
        std::optional<std::string> blob;
        if (key_exists) {
            // Making the key also narrows the folder, so this has to come before the chmod that
            // opens it again.
            blob = test::file_protection(wrap)->protect("secret");
            ASSERT_TRUE(blob);
        } else {
            std::filesystem::create_directories(wrap.parent_path());
        }
        // chmod sets exactly 0777, where the mode of a newly created folder would be cut down by
        // the umask.
        ASSERT_EQ(::chmod(wrap.parent_path().c_str(), 0777), 0);
        if (key_exists)
            EXPECT_EQ(test::file_protection(wrap)->unprotect(*blob).value_or(""), "secret");
        else
            ASSERT_TRUE(test::file_protection(wrap)->protect("secret"));
        EXPECT_EQ(mode_of(wrap.parent_path()), 0700u);
        EXPECT_EQ(mode_of(wrap), 0600u);
    }
}

TEST(KeyProtection, FallsBackToTheNextStoreAndOpensBlobsOfEither) {
    TempDir dir;
    auto service = std::make_shared<ScriptedStore>();
    // The service now refuses both load and save, so protect has to move on to the file.
    service->answers = false;
    KeyProtection protection({service, file_key_store(dir / "wrap.key")});
    auto made_with_file = protection.protect("one");
    ASSERT_TRUE(made_with_file);
    EXPECT_TRUE(std::filesystem::exists(dir / "wrap.key"));

    // The service answers again, with a key of its own: blobs of both still open.
    service->answers = true;
    service->key = std::string(32, 'k');
    auto made_with_service = protection.protect("two");
    ASSERT_TRUE(made_with_service);
    // This blob was made while the service was silent, so opening it takes going past a first
    // store that answers with a different key.
    EXPECT_EQ(protection.unprotect(*made_with_file).value_or(""), "one");
    EXPECT_EQ(protection.unprotect(*made_with_service).value_or(""), "two");
}

TEST(KeyProtection, FailsWhenNoStoreTakesAKey) {
    auto service = std::make_shared<ScriptedStore>();
    service->answers = false;
    // Folders can't be created under /proc, even by root, so the file store fails as well.
    KeyProtection protection({service, file_key_store("/proc/no-such-place/wrap.key")});
    EXPECT_FALSE(protection.protect("x"));
}

TEST(KeyProtection, DefaultFileLivesUnderTheConfigFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer getenv gave. The pointer itself is later
    // only compared with null, to tell an unset variable from an empty one.
    std::string saved_value = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/kesa-config-test", 1);
    EXPECT_EQ(default_wrapping_key_path(), "/tmp/kesa-config-test/Kesa/device-key-wrap.key");
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG rules say: taken as given, the key would lie
// under whatever folder the program was started from and be lost from any other.
TEST(KeyProtection, DefaultFileIgnoresARelativeConfigFolder) {
    TempDir tmp;
    const std::string home = (tmp.path() / "home").string();
    struct Case {
        std::optional<std::string> config;
        std::filesystem::path expected;
    };
    // Only the absolute folder is taken; a relative, empty or unset one leads to .config under
    // HOME.
    const std::vector<Case> cases = {
        {"/tmp/kesa-config-test", "/tmp/kesa-config-test/Kesa/device-key-wrap.key"},
        {"relcfg", home + "/.config/Kesa/device-key-wrap.key"},
        {"", home + "/.config/Kesa/device-key-wrap.key"},
        {std::nullopt, home + "/.config/Kesa/device-key-wrap.key"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env;
        env.set("HOME", home).set("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(default_wrapping_key_path(), c.expected) << c.config.value_or("(unset)");
    }

    // A key protected from one folder opens from another.
    test::ScopedEnv env;
    // Without a bus address or a runtime folder to find the session bus by, the key has to go to
    // the file, whose path is what this part tests.
    env.set("HOME", home)
        .set("XDG_CONFIG_HOME", "relcfg")
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt)
        .set("XDG_RUNTIME_DIR", std::nullopt);
    const std::filesystem::path started_in = std::filesystem::current_path();
    std::filesystem::create_directories(tmp.path() / "a");
    std::filesystem::create_directories(tmp.path() / "b");
    std::filesystem::current_path(tmp.path() / "a");
    auto blob = default_key_protection()->protect("device key");
    std::filesystem::current_path(tmp.path() / "b");
    // The assertion on blob comes later, so an empty one must not be dereferenced here.
    auto plain = blob ? default_key_protection()->unprotect(*blob) : std::nullopt;
    // Restored before the assertions: a failed ASSERT returns at once and would leave later tests
    // running in "b".
    std::filesystem::current_path(started_in);
    ASSERT_TRUE(blob);
    EXPECT_EQ(plain.value_or("(not opened)"), "device key");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a" / "relcfg"));
}

// Needs the private D-Bus session of scripts/session, where gnome-keyring is activated.
TEST(KeyProtection, SecretServiceStoreRoundTrips) {
    // Both variables are required, since a bus address alone may belong to the user's own desktop
    // session and its real keyring.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("KESA_IN_SESSION"))
        GTEST_SKIP() << "no private D-Bus session";
    auto store =
        secret_service_key_store("app.kesa.desktop.test-" + std::to_string(::getpid()), "session");
    std::string key(32, '\0');
    // Gives 1, 8, 15 and so on up to 218, with values above 127 from index 19, so a store that
    // handled the key as plain text would damage it.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
    if (!store->save(key))
        GTEST_SKIP() << "no Secret Service answers on this session bus";
    EXPECT_EQ(store->load().value_or(""), key);

    KeyProtection protection({store});
    auto blob = protection.protect("document");
    ASSERT_TRUE(blob);
    EXPECT_EQ(protection.unprotect(*blob).value_or(""), "document");
}

}  // namespace
}  // namespace kesa::crypto
