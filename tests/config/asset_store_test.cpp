/*
 * Tests the decompressor on data packed here, then the files embedded in the program. The
 * decompressor must return the whole text or nothing, and the default store must find its files by
 * exact key and offer one policy hash for each script.
 */
#include "config/asset_store.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

namespace kesa::config {
namespace {

std::string compress(const std::string& data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(BrotliDecode, RoundTripsAndRefusesDamage) {
    // Larger than the compressed size many times over, so the buffer has to grow.
    std::string data(300000, 'a');
    // Every seventh byte is varied, for example index 7 becomes 'h', so the data is not one single
    // run.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    std::string packed = compress(data);
    auto bytes = reinterpret_cast<const unsigned char*>(packed.data());
    EXPECT_EQ(brotli_decode(std::span(bytes, packed.size())), data);
    // Half a stream must give no value at all, not the part that could be decoded.
    EXPECT_EQ(brotli_decode(std::span(bytes, packed.size() / 2)), std::nullopt) << "truncated";
    std::string trailing = packed + "x";
    EXPECT_EQ(brotli_decode(std::span(reinterpret_cast<const unsigned char*>(trailing.data()),
                                      trailing.size())),
              std::nullopt)
        << "bytes after the stream";
    // Empty data still has a packed form. Decoding it gives an empty string, which is different
    // from the missing value that reports damage.
    std::string empty_packed = compress("");
    EXPECT_EQ(brotli_decode(std::span(reinterpret_cast<const unsigned char*>(empty_packed.data()),
                                      empty_packed.size())),
              "");
}

TEST(EmbeddedStore, HoldsThePageAndHashesEveryScript) {
    AssetStore store;
    auto page = store.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("<div id=\"root\">"), std::string::npos);
    EXPECT_EQ(store.get("/Index.html"), std::nullopt) << "keys are case-sensitive";
    EXPECT_EQ(store.get("index.html"), std::nullopt) << "keys carry the leading slash";

    size_t scripts = 0;
    for (const auto& [key, data] : store.iter()) {
        EXPECT_TRUE(key.starts_with("/")) << key;
        EXPECT_TRUE(store.get(key).has_value()) << key;
        if (key.ends_with(".js"))
            ++scripts;
    }
    auto hashes = store.csp_hashes("/index.html");
    EXPECT_EQ(hashes.size(), scripts);
    for (const std::string& h : hashes) {
        // A quote, "sha256-" with 7 characters, 44 characters of Base64 for 32 bytes and a closing
        // quote make 53.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    }
}

}  // namespace
}  // namespace kesa::config
