/*
 * Exercises the device's P-256 key from its encoding to its protected file and its use for
 * signing. A scalar is encoded as PKCS#8, wrapped by a KeyProtection and written behind the header
 * DPAPI1. Signing and exporting the public key read that file back through the same protection,
 * and the first use creates it. Known vectors fix the exact bytes, while the other tests cover
 * damaged files, failed writes, threads racing for the first key and replacement. Each test that
 * needs files works in its own temporary folder.
 */
#include "crypto/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <botan/base64.h>
#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hex.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
#include <fstream>
#include <thread>

#include "test_keys.hpp"
#include "util/files.hpp"

namespace kesa::crypto {
namespace {

using test::TempDir;

// Right-aligns the bytes, as a big-endian number needs: "01" would land at index 31 with zeros
// before it. The text must hold at most 32 bytes, because the offset is 32 minus their number.
std::array<uint8_t, 32> scalar_from_hex(const std::string& hex) {
    auto bytes = Botan::hex_decode(hex);
    std::array<uint8_t, 32> d{};
    std::copy(bytes.begin(), bytes.end(), d.begin() + (32 - bytes.size()));
    return d;
}

std::string hex(std::string_view bytes) {
    return Botan::hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
}

// An unreadable file gives a marker text, so a comparison fails with something visible in the
// output.
std::string file_bytes(const std::filesystem::path& p) {
    auto content = read_file(p);
    return content ? *content : std::string("<unreadable>");
}

// The folder is declared first because the members after it take their paths from it, and so it is
// also destroyed last. The wrapping key lies in a different subfolder from the device key.
struct KeyDir {
    TempDir dir;
    std::shared_ptr<KeyProtection> protection = test::file_protection(dir / "config/Kesa/wrap.key");
    std::filesystem::path key = dir / "data/device-p256.key";

    // Writes a chosen key in place of a random one. A failed ASSERT leaves only this helper, not
    // the test that called it.
    void store_scalar(const std::string& d_hex) {
        auto pkcs8 = encode_device_key_pkcs8(scalar_from_hex(d_hex));
        ASSERT_TRUE(pkcs8);
        ASSERT_TRUE(write_device_key_file(key, *pkcs8, *protection));
    }
};

// RFC 6979 A.2.5: P-256 with SHA-256.
const char* const kRfcKey = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";

// RFC 6979 derives the nonce from the key and the message, so r and s are fixed and can be
// compared with the published values. A random nonce would give a valid signature but fail here.
TEST(DeviceKey, SignsWithTheRfc6979Nonces) {
    struct Case {
        const char* message;
        const char* r;
        const char* s;
    };
    const Case cases[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    KeyDir k;
    k.store_scalar(kRfcKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto signature = sign_with_device_key(k.key, c.message, *k.protection);
        ASSERT_TRUE(signature) << format_crypto_error(signature.error());
        // Each integer takes at most 33 bytes plus 2 of header, and the sequence adds 2: 72 bytes
        // in DER, which make 96 characters of Base64.
        EXPECT_LE(signature->size(), 96u);
        auto der = Botan::base64_decode(*signature);
        Botan::BigInt r, s;
        // verify_end() throws if bytes are left over, so the signature must be exactly one
        // sequence of two integers.
        Botan::BER_Decoder(der)
            .start_cons(Botan::SEQUENCE)
            .decode(r)
            .decode(s)
            .end_cons()
            .verify_end();
        EXPECT_EQ(r, Botan::BigInt("0x" + std::string(c.r)));
        EXPECT_EQ(s, Botan::BigInt("0x" + std::string(c.s)));
        // The same key and message always give the same text.
        EXPECT_EQ(sign_with_device_key(k.key, c.message, *k.protection).value(), *signature);
    }
}

// Both encodings are compared byte for byte, since software that parses them may depend on the
// exact form and not just on the key inside.
TEST(DeviceKey, EncodesPkcs8AndSpkiExactly) {
    const std::string point =
        "04"
        "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
    auto pkcs8 = encode_device_key_pkcs8(scalar_from_hex(kRfcKey));
    ASSERT_TRUE(pkcs8);
    // The scalar sits between two fixed runs of bytes, and the uncompressed public point, marked
    // by 04, closes the encoding.
    EXPECT_EQ(hex(*pkcs8),
              "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420" +
                  Botan::hex_encode(Botan::hex_decode(kRfcKey), false) + "a144034200" + point);

    KeyDir k;
    k.store_scalar(kRfcKey);
    auto spki = device_public_key_spki(k.key, *k.protection);
    ASSERT_TRUE(spki);
    EXPECT_EQ(spki->size(), 124u);
    auto der = Botan::base64_decode(*spki);
    // A prefix of 26 bytes and a point of 65 make 91. Base64 turns these into 31 groups of four
    // characters, hence the 124 above.
    EXPECT_EQ(der.size(), 91u);
    EXPECT_EQ(Botan::hex_encode(der, false),
              "3059301306072a8648ce3d020106082a8648ce3d030107034200" + point);
}

// The scalar field has a fixed width. Were the 31 zero bytes of the number 1 dropped, the encoding
// would be shorter than 138 bytes and the offsets after it would shift.
TEST(DeviceKey, KeepsLeadingZeroBytesOfTheScalar) {
    auto pkcs8 = encode_device_key_pkcs8(
        scalar_from_hex("0000000000000000000000000000000000000000000000000000000000000001"));
    ASSERT_TRUE(pkcs8);
    EXPECT_EQ(pkcs8->size(), 138u);
    auto decoded = decode_device_key_pkcs8(*pkcs8);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->scalar()[31], 1);
}

// Follows one key from its creation through a second use to a signature checked with the exported
// public key.
TEST(DeviceKey, FirstUseCreatesTheProtectedFileAndLaterUsesKeepIt) {
    KeyDir k;
    auto first = device_public_key_spki(k.key, *k.protection);
    ASSERT_TRUE(first) << format_crypto_error(first.error());
    std::string content = file_bytes(k.key);
    EXPECT_EQ(content.substr(0, 6), "DPAPI1");
    // Only the wrapped form is on disk.
    auto plain = encode_device_key_pkcs8(load_or_create_device_key(k.key, *k.protection)->scalar());
    // The scalar occupies bytes 36 to 67 of the plain encoding, so this slice holds its last 28
    // bytes and the 4 that follow. Finding it in the file would mean the key was stored unwrapped.
    EXPECT_EQ(content.find(plain->substr(40, 32)), std::string::npos);
    // The temporary file must have been renamed to the final name and not left beside it.
    EXPECT_FALSE(std::filesystem::exists(k.dir / "data/device-p256.tmp"));
    struct stat st;
    ASSERT_EQ(::stat(k.key.c_str(), &st), 0);
    // The mask keeps the permission bits alone: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(device_public_key_spki(k.key, *k.protection).value(), *first);
    // Using an existing key must not rewrite its file, not even with the same key wrapped afresh.
    EXPECT_EQ(file_bytes(k.key), content);

    // The signature verifies against the exported public key.
    auto signature = sign_with_device_key(k.key, "nonce-123", *k.protection);
    ASSERT_TRUE(signature);
    Botan::DataSource_Memory source(Botan::base64_decode(*first));
    std::unique_ptr<Botan::Public_Key> pub(Botan::X509::load_key(source));
    // The verifier hashes the message itself and expects r and s in a DER sequence, the form that
    // signing returns.
    Botan::PK_Verifier verifier(*pub, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
    auto sig = Botan::base64_decode(*signature);
    EXPECT_TRUE(verifier.verify_message(reinterpret_cast<const uint8_t*>("nonce-123"), 9,
                                        sig.data(), sig.size()));
}

// A file that is present but cannot be opened must give an error. Creating a new key in its place
// would destroy the old one and change the device's identity.
TEST(DeviceKey, RefusesDamagedFilesAndLeavesThemAlone) {
    KeyDir k;
    // A second wrapping key plays the other user: its blob is well formed, but this protection
    // cannot unwrap it.
    auto other = test::file_protection(k.dir / "other-user/wrap.key");
    auto foreign_blob = other->protect(*encode_device_key_pkcs8(scalar_from_hex(kRfcKey)));
    ASSERT_TRUE(foreign_blob);

    auto& rng = Botan::system_rng();
    // This key is wrapped by the right protection, so unwrapping succeeds and the error must come
    // from the decoder, which accepts P-256 only.
    Botan::ECDSA_PrivateKey k1(rng, Botan::EC_Group("secp256k1"));
    auto k1_der = Botan::PKCS8::BER_encode(k1);
    auto k1_blob = k.protection->protect(std::string(k1_der.begin(), k1_der.end()));

    struct Case {
        const char* name;
        std::string content;
        std::string error;  // a prefix of the display text
    };
    // The cases follow the order of reading: first the six header bytes, then unwrapping, then
    // decoding. The error text shows which step stopped.
    const Case cases[] = {
        {"five bytes", "DPAPI", "key error: Invalid DPAPI key header"},
        {"other header", "DPAPI2" + std::string(40, 'x'), "key error: Invalid DPAPI key header"},
        {"first byte differs", "EPAPI1" + std::string(40, 'x'),
         "key error: Invalid DPAPI key header"},
        {"not a protected blob", "DPAPI1" + std::string(40, 'x'),
         "key error: DPAPI CryptUnprotectData failed"},
        {"another user's key", "DPAPI1" + *foreign_blob,
         "key error: DPAPI CryptUnprotectData failed"},
        {"key on another curve", "DPAPI1" + *k1_blob, "key error: decode key: public key error: "},
    };
    // No key has been stored yet in this test, so the folder for the files written below has to be
    // made first.
    std::filesystem::create_directories(k.key.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(replace_file(k.key, c.content));
        auto result = sign_with_device_key(k.key, "x", *k.protection);
        ASSERT_FALSE(result);
        EXPECT_TRUE(format_crypto_error(result.error()).starts_with(c.error))
            << format_crypto_error(result.error());
        // Each failed use must leave the file byte for byte as it was.
        EXPECT_EQ(file_bytes(k.key), c.content);
    }
}

TEST(DeviceKey, DecoderNamesTheFault) {
    auto good = *encode_device_key_pkcs8(scalar_from_hex(kRfcKey));
    // Returns a copy with one byte changed, so each case starts from the same good encoding.
    auto with_byte = [&](size_t at, uint8_t value) {
        std::string s = good;
        s[at] = static_cast<char>(value);
        return s;
    };
    // Offsets: 17 the curve parameters, 36.. the scalar, 73.. the public point.
    std::string zero_scalar = good;
    // The scalar is 32 bytes long and starts at 36, so the end of the range is 68. Lengths and
    // tags stay intact and only the number becomes invalid.
    std::fill(zero_scalar.begin() + 36, zero_scalar.begin() + 68, '\0');
    struct Case {
        const char* name;
        std::string der;
        std::string error;
    };
    // Broken structure, unusable key material and wrong curve parameters have separate texts. Byte
    // 137 is the last of 138 and belongs to the public point. Flipping one bit there keeps the
    // structure valid but breaks the match with the scalar.
    const Case cases[] = {
        {"truncated", good.substr(0, 100), "PKCS#8 ASN.1 error: "},
        {"trailing bytes", good + "x", "PKCS#8 ASN.1 error: "},
        {"zero scalar", zero_scalar, "PKCS#8 cryptographic key data malformed"},
        {"point not d*G", with_byte(137, good[137] ^ 1), "PKCS#8 cryptographic key data malformed"},
        {"parameters not an OID", with_byte(17, 0x04), "PKCS#8 algorithm parameters malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode_device_key_pkcs8(c.der);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
}

// The key path itself is a folder with content, so a file cannot be renamed onto it. The failure
// must be reported as an io error and must not clear the folder away.
TEST(DeviceKey, FolderAtTheKeyPathFailsTheRenameAndStays) {
    KeyDir k;
    std::filesystem::create_directories(k.key / "inner");
    auto result = load_or_create_device_key(k.key, *k.protection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CryptoError::Kind::Io);
    EXPECT_TRUE(format_crypto_error(result.error()).starts_with("io error: "));
    EXPECT_TRUE(std::filesystem::is_directory(k.key / "inner"));
}

TEST(DeviceKey, CreatesMissingParentFolders) {
    KeyDir k;
    auto deep = k.dir / "a/b/c/device-p256.key";
    ASSERT_TRUE(load_or_create_device_key(deep, *k.protection));
    EXPECT_TRUE(std::filesystem::is_regular_file(deep));
}

// Valid values run from 1 to the order of the curve minus one. The order ends in 2551, so the
// value ending in 2550 is the largest accepted and the order itself is refused.
TEST(DeviceKey, AcceptsOnlyScalarsBetweenZeroAndTheOrder) {
    struct Case {
        const char* hex;
        bool valid;
    };
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", false},
        {"0000000000000000000000000000000000000000000000000000000000000001", true},
        {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", true},
        {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", false},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_scalar(scalar_from_hex(c.hex)), c.valid) << c.hex;
}

// Eight threads find no key at about the same time. All must end with the key that is on disk, or
// some would use one that the file no longer holds.
TEST(DeviceKey, ConcurrentFirstUsersShareOneKey) {
    KeyDir k;
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so the results need no lock. A failed call shows up as an empty text.
    for (size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back(
            [&, i] { keys[i] = device_public_key_spki(k.key, *k.protection).value_or(""); });
    for (auto& t : threads) t.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    // Reading the key once more also catches the case in which all threads failed and their empty
    // texts compared equal.
    EXPECT_EQ(device_public_key_spki(k.key, *k.protection).value(), keys[0]);
}

// A replacement must be complete or have no effect, because losing the old key without having the
// new one would leave the device unable to sign.
TEST(DeviceKey, ReplacementWritesTheNewKeyOverTheOld) {
    KeyDir k;
    auto old_key = device_public_key_spki(k.key, *k.protection).value();
    ASSERT_TRUE(replace_device_key(k.key, *k.protection));
    auto new_key = device_public_key_spki(k.key, *k.protection).value();
    EXPECT_NE(new_key, old_key);

    // When the new key cannot be stored, the old one stays usable.
    std::string before = file_bytes(k.key);
    // A folder at the temporary path blocks writing the new key, so the attempt fails before the
    // real file is touched.
    std::filesystem::create_directories(temporary_key_path(k.key));
    EXPECT_FALSE(replace_device_key(k.key, *k.protection));
    EXPECT_EQ(file_bytes(k.key), before);
    EXPECT_EQ(device_public_key_spki(k.key, *k.protection).value(), new_key);
}

TEST(DeviceKey, TemporaryPathReplacesTheExtension) {
    EXPECT_EQ(temporary_key_path("/d/device-p256.key"), "/d/device-p256.tmp");
    // A name without an extension gets .tmp appended, while the first example has its .key
    // replaced.
    EXPECT_EQ(temporary_key_path("/d/key"), "/d/key.tmp");
}

}  // namespace
}  // namespace kesa::crypto
