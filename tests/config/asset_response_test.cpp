/*
 * Serves a small in-memory site through serve_asset and checks which file, content type and
 * security policy each request path gets. The fixture compresses its files with Brotli, builds the
 * records from them and hands both the records and a script hash to an AssetStore. Served pages
 * then carry the configured policy extended by that hash. The last two tests call the policy
 * builder and the percent decoder directly, without a store.
 */
#include "config/asset_response.hpp"

#include <botan/base64.h>
#include <botan/hash.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace kesa::config {
namespace {

// A small store shaped like the page's build: page, script, style, font, sound.
class Fixture : public ::testing::Test {
  protected:
    // The store is given only the packed form. The plain data stays here so that the script's hash
    // can be computed from it.
    struct File {
        std::string key;
        std::string data;
        std::string packed;
    };

    void SetUp() override {
        add("/index.html", "<!doctype html><title>Kesa</title><div id=root></div>");
        add("/assets/index-abc.js", "console.log('kesa')");
        add("/assets/index-abc.css", "body{margin:0}");
        add("/fonts/onest.ttf", std::string("\x00\x01\x00\x00\x00font", 9));
        // The length is passed because the text contains zero bytes, which would otherwise end it
        // early: 4 + 1 + 3 + 8 = 16.
        add("/sounds/kesa_applied.wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
        add("/settings/index.html", "<p>settings</p>");
        add("/about.html", "<p>about</p>");
        add("/data.bin", "xyz");
        add("/readme", "plain");
        add("/logo.svg", "<svg/>");
        add("/weird.qqq", "??");
        // The records point into the strings of files_, so they are built only after the last
        // add(). A later push_back could move the strings and leave the pointers dangling.
        for (const File& f : files_)
            records_.push_back(AssetRecord{f.key.c_str(),
                                           reinterpret_cast<const unsigned char*>(f.packed.data()),
                                           f.packed.size()});
        // Index 1 is the script, the second file added above. Changing the order of the add()
        // calls would hash another file.
        hash_ = "'sha256-" + digest_b64(files_[1].data) + "'";
        // The list holds a pointer into hash_, which is a member so that the text outlives
        // SetUp().
        hashes_ = {hash_.c_str()};
    }

    static std::string digest_b64(const std::string& data) {
        auto h = Botan::HashFunction::create_or_throw("SHA-256");
        h->update(data);
        auto d = h->final();
        return Botan::base64_encode(d.data(), d.size());
    }

    void add(std::string key, std::string data) {
        // The size goes in as the buffer's capacity and comes back as the number of bytes written,
        // to which the buffer is then cut.
        size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
        std::string packed(size, '\0');
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(packed.data()));
        packed.resize(size);
        files_.push_back({std::move(key), std::move(data), std::move(packed)});
    }

    AssetStore store() const { return AssetStore(records_, hashes_, {}); }

    std::vector<File> files_;
    std::vector<AssetRecord> records_;
    std::string hash_;
    std::vector<const char*> hashes_;
};

TEST_F(Fixture, RequestPathsFindTheirFile) {
    struct Case {
        std::string path;
        std::string key;
        std::string type;
    };
    // The lookup drops the query and fragment, decodes escapes, and finds "/about" as about.html
    // and "/settings/" as the index page in that folder. A path that matches nothing gets the
    // start page, which lets the page handle names of its own screens.
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},  // not the key; last fallback
        {"/notes", "/index.html", "text/html"},       // a screen's name gets the page
        {"/about", "/about.html", "text/html"},
        {"/settings/", "/settings/index.html", "text/html"},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.js?v=1#x", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
        {"/fonts/onest.ttf?query", "/fonts/onest.ttf", "application/font-sfnt"},
        {"/sounds/kesa_applied.wav", "/sounds/kesa_applied.wav", "audio/x-wav"},
        {"/sounds/kesa%5Fapplied.wav", "/sounds/kesa_applied.wav", "audio/x-wav"},
        {"/data.bin", "/data.bin", "application/octet-stream"},
        {"/readme", "/readme", "application/octet-stream"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/weird.qqq", "/weird.qqq", "text/html"},
        {"/%ff%fe", "/index.html", "text/html"},
    };
    AssetStore s = store();
    for (const Case& c : cases) {
        auto response = serve_asset(s, configured_content_security_policy(), c.path);
        ASSERT_TRUE(response.has_value()) << c.path;
        EXPECT_EQ(response->key, c.key) << c.path;
        EXPECT_EQ(response->content_type, c.type) << c.path;
        // The policy follows the key of the file found and not the content type: "/weird.qqq" is
        // sent as text/html but has no policy.
        EXPECT_EQ(response->content_security_policy.has_value(), c.key.ends_with(".html"))
            << c.path;
    }
}

TEST_F(Fixture, PagePolicyCarriesTheScriptHashOfTheServedScript) {
    AssetStore s = store();
    auto page = serve_asset(s, configured_content_security_policy(), "/");
    auto script = serve_asset(s, configured_content_security_policy(), "/assets/index-abc.js");
    ASSERT_TRUE(page && script);
    // The digest is taken from the body as served, after decompression, since that is what a
    // browser hashes. A hash of the packed bytes would block the script.
    EXPECT_EQ(*page->content_security_policy, configured_content_security_policy() +
                                                  "; script-src 'self' 'sha256-" +
                                                  digest_b64(script->body) + "'");
}

TEST_F(Fixture, MissingPageIsAnError) {
    // Even the last fallback needs /index.html, so an empty store can only return an error.
    AssetStore empty({}, {}, {});
    EXPECT_FALSE(serve_asset(empty, "default-src 'self'", "/").has_value());
}

TEST(PagePolicy, ExtendsOrCreatesScriptSrc) {
    struct Case {
        std::string policy;
        std::vector<std::string> hashes;
        std::string expected;
    };
    // An existing script-src is extended in place and gets 'self' only if it lacks it. Without
    // one, a new directive is appended, but only when there are hashes. Empty directives and outer
    // spaces disappear.
    const std::vector<Case> cases = {
        {"default-src 'self'", {}, "default-src 'self'"},
        {"default-src 'self'",
         {"'sha256-A='"},
         "default-src 'self'; script-src 'self' 'sha256-A='"},
        {"script-src 'self' x; img-src *",
         {"'h1'", "'h2'"},
         "script-src 'self' x 'h1' 'h2'; img-src *"},
        {"script-src https://a", {"'h'"}, "script-src https://a 'self' 'h'"},
        {" default-src 'self' ;; ", {}, "default-src 'self'"},
    };
    for (const Case& c : cases) EXPECT_EQ(page_policy(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(PercentDecode, DecodesAndReplacesBadUtf8) {
    EXPECT_EQ(percent_decode_lossy("a%20b%2Fc"), "a b/c");
    // An escape with bad digits or cut off at the end stays as it was written.
    EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
    // Two escaped bytes form one UTF-8 character, so decoding has to finish before the text is
    // checked as UTF-8.
    EXPECT_EQ(percent_decode_lossy("%D0%BA"), "\u043a");
    EXPECT_EQ(percent_decode_lossy("%ff"), "\uFFFD");
}

}  // namespace
}  // namespace kesa::config
