/*
 * Keeps a P-256 private key in a file and signs with it. Loading reads and decodes an existing
 * file; when there is none, it draws a scalar, encodes it as PKCS#8, passes it through the
 * KeyProtection and stores the result behind a short header. Creation and replacement run under
 * one process-wide mutex, while the first look at the path takes no lock, since a rename puts the
 * finished file in place. Signing and public-key export both start with a load, so either may
 * create the key.
 */
#include "crypto/device_key.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/alg_id.h>
#include <botan/asn1_obj.h>
#include <botan/base64.h>
#include <botan/ber_dec.h>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <cerrno>
#include <mutex>

#include "util/files.hpp"

namespace kesa::crypto {

namespace {

// Marks a protected key file; read_key_file compares a literal six bytes, so a header of another
// length needs that number changed too.
constexpr std::string_view kHeader = "DPAPI1";
const char* const kEcPublicKeyOid = "1.2.840.10045.2.1";
const char* const kP256Oid = "1.2.840.10045.3.1.7";

std::mutex& creation_mutex() {
    static std::mutex m;
    return m;
}

const Botan::EC_Group& p256() {
    static const Botan::EC_Group group("secp256r1");
    return group;
}

std::string to_string(const std::vector<uint8_t>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

std::vector<uint8_t> curve_parameters() {
    std::vector<uint8_t> out;
    Botan::DER_Encoder(out).encode(Botan::OID(kP256Oid));
    return out;
}

// Multiplies the generator by d, which must lie in 1 to order - 1. The uncompressed form is one
// tag byte and two 32-byte coordinates, so 65 bytes, matching the array.
std::array<uint8_t, 65> public_point_of(const Botan::BigInt& d) {
    Botan::ECDSA_PrivateKey key(Botan::system_rng(), p256(), d);
    auto encoded = key.public_point().encode(Botan::PointGFp::UNCOMPRESSED);
    std::array<uint8_t, 65> point{};
    std::copy(encoded.begin(), encoded.end(), point.begin());
    return point;
}

std::expected<DeviceKey, CryptoError> read_key_file(const std::filesystem::path& path,
                                                    const KeyProtection& protection) {
    auto content = read_file(path);
    if (!content)
        return std::unexpected(CryptoError::io(content.error().text));
    if (content->size() < kHeader.size() || std::string_view(*content).substr(0, 6) != kHeader)
        return std::unexpected(CryptoError::key("Invalid DPAPI key header"));
    auto plain = protection.unprotect(std::string_view(*content).substr(kHeader.size()));
    if (!plain)
        return std::unexpected(CryptoError::key("DPAPI CryptUnprotectData failed"));
    auto key = decode_device_key_pkcs8(*plain);
    // Wiped before the result is looked at, so the plain document is cleared on a decoding failure
    // as well.
    secure_wipe(*plain);
    if (!key)
        return std::unexpected(CryptoError::key("decode key: " + key.error()));
    return std::move(*key);
}

// The caller must hold creation_mutex. The key is returned only after it has been stored, so no
// one works with a key that would be gone at the next start.
std::expected<DeviceKey, CryptoError> make_and_store_key(const std::filesystem::path& path,
                                                         const KeyProtection& protection) {
    std::array<uint8_t, 32> draw{};
    // Draws again instead of reducing modulo the order, which would favour small scalars. About
    // one draw in 2^32 is rejected, so a second round is very rare.
    do {
        try {
            Botan::system_rng().randomize(draw.data(), draw.size());
        } catch (const std::exception& e) {
            return std::unexpected(
                CryptoError::key(std::string("random source failed: ") + e.what()));
        }
    } while (!is_valid_scalar(draw));
    auto pkcs8 = encode_device_key_pkcs8(draw);
    if (!pkcs8) {
        ::explicit_bzero(draw.data(), draw.size());
        return std::unexpected(pkcs8.error());
    }
    auto stored = write_device_key_file(path, *pkcs8, protection);
    secure_wipe(*pkcs8);
    if (!stored) {
        ::explicit_bzero(draw.data(), draw.size());
        return std::unexpected(stored.error());
    }
    DeviceKey key(draw, public_point_of(Botan::BigInt(draw.data(), draw.size())));
    ::explicit_bzero(draw.data(), draw.size());
    return key;
}

enum class PathState { RegularFile, Absent, Error };

// Follows symbolic links; something other than a regular file counts as absent. err is set only
// when stat fails. Failures such as EACCES are kept apart from absence, so that a key which cannot
// be looked at is not taken for a missing one.
PathState inspect(const std::filesystem::path& path, int& err) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? PathState::RegularFile : PathState::Absent;
    err = errno;
    return (err == ENOENT || err == ENOTDIR) ? PathState::Absent : PathState::Error;
}

}  // namespace

DeviceKey::~DeviceKey() {
    ::explicit_bzero(scalar_.data(), scalar_.size());
}

// The bytes are read big-endian. Zero and values from the curve order up are not private keys;
// both creation and decoding make this test before computing a point.
bool is_valid_scalar(const std::array<uint8_t, 32>& draw) {
    Botan::BigInt d(draw.data(), draw.size());
    return d > 0 && d < p256().get_order();
}

// Stays in the directory of the key, since rename cannot cross file systems: "keys/device.key"
// gives "keys/device.tmp". Paths that differ only in extension share one temporary name.
std::filesystem::path temporary_key_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

// The result is 91 bytes: 21 for the algorithm, 68 for the bit string (two of header, one for
// unused bits, 65 of point) and two for the outer header.
std::string encode_spki(const std::array<uint8_t, 65>& point) {
    std::vector<uint8_t> bits(point.begin(), point.end());
    std::vector<uint8_t> out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(Botan::AlgorithmIdentifier(Botan::OID(kEcPublicKeyOid), curve_parameters()))
        .encode(bits, Botan::BIT_STRING)
        .end_cons();
    return to_string(out);
}

std::expected<std::string, CryptoError> encode_device_key_pkcs8(const std::array<uint8_t, 32>& d) {
    try {
        auto point = public_point_of(Botan::BigInt(d.data(), d.size()));
        Botan::secure_vector<uint8_t> scalar(d.begin(), d.end());
        std::vector<uint8_t> bits(point.begin(), point.end());
        // SEC1 ECPrivateKey without parameters, with the public key; the scalar keeps its
        // leading zero bytes so the document is always 138 bytes long.
        auto ec_private =
            Botan::DER_Encoder()
                .start_cons(Botan::SEQUENCE)
                .encode(static_cast<size_t>(1))
                .encode(scalar, Botan::OCTET_STRING)
                .start_cons(Botan::ASN1_Tag(1),
                            Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC))
                .encode(bits, Botan::BIT_STRING)
                .end_cons()
                .end_cons()
                .get_contents();
        // The 109 bytes from above become 111 as an octet string; with 3 for the version and 21
        // for the algorithm that is 135, and a length over 127 needs a three-byte header, giving
        // 138.
        auto document =
            Botan::DER_Encoder()
                .start_cons(Botan::SEQUENCE)
                .encode(static_cast<size_t>(0))
                .encode(Botan::AlgorithmIdentifier(Botan::OID(kEcPublicKeyOid), curve_parameters()))
                .encode(ec_private, Botan::OCTET_STRING)
                .end_cons()
                .get_contents();
        // A std::string does not clear itself as Botan's secure_vector does, so wiping the result
        // falls to the caller.
        return std::string(reinterpret_cast<const char*>(document.data()), document.size());
    } catch (const std::exception& e) {
        return std::unexpected(CryptoError::key(std::string("encode key: ") + e.what()));
    }
}

// Works from the outside in: the PKCS#8 frame, then key type and curve, then the EC structure
// inside the octet string. Errors of the last stage share one text, whichever test failed.
std::expected<DeviceKey, std::string> decode_device_key_pkcs8(std::string_view der) {
    using namespace Botan;
    const auto context_constructed = ASN1_Tag(CONSTRUCTED | CONTEXT_SPECIFIC);
    AlgorithmIdentifier algorithm;
    secure_vector<uint8_t> private_key;
    try {
        BER_Decoder outer(reinterpret_cast<const uint8_t*>(der.data()), der.size());
        BER_Decoder info = outer.start_cons(SEQUENCE);
        size_t version = 0;
        info.decode(version);
        if (version > 1)
            throw Decoding_Error("unsupported PKCS#8 version " + std::to_string(version));
        info.decode(algorithm);
        info.decode(private_key, OCTET_STRING);
        // Attributes under tag 0 and a public key under tag 1 are accepted but not looked at; the
        // point that counts is computed from the scalar below.
        while (info.more_items()) {
            BER_Object field = info.get_next_object();
            if (!field.is_a(0, context_constructed) && !field.is_a(1, CONTEXT_SPECIFIC) &&
                !field.is_a(1, context_constructed))
                throw Decoding_Error("unexpected field in PrivateKeyInfo");
        }
        info.end_cons();
        outer.verify_end();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("PKCS#8 ASN.1 error: ") + e.what());
    }

    if (algorithm.get_oid() != OID(kEcPublicKeyOid))
        return std::unexpected("public key error: unknown/unsupported algorithm OID: " +
                               algorithm.get_oid().to_string());
    OID curve;
    try {
        // Missing parameters, or a curve spelled out as a sequence instead of named by an OID,
        // fail here.
        BER_Decoder params(algorithm.get_parameters());
        params.decode(curve);
        params.verify_end();
    } catch (const std::exception&) {
        return std::unexpected(std::string("PKCS#8 algorithm parameters malformed"));
    }
    if (curve != OID(kP256Oid))
        return std::unexpected("public key error: unknown/unsupported algorithm OID: " +
                               curve.to_string());

    const std::string malformed = "PKCS#8 cryptographic key data malformed";
    try {
        BER_Decoder inner(private_key);
        BER_Decoder ec = inner.start_cons(SEQUENCE);
        size_t version = 0;
        ec.decode(version);
        secure_vector<uint8_t> scalar;
        ec.decode(scalar, OCTET_STRING);
        std::vector<uint8_t> point;
        while (ec.more_items()) {
            BER_Object field = ec.get_next_object();
            if (field.is_a(0, context_constructed)) {
                OID named;
                BER_Decoder(field.bits(), field.length()).decode(named).verify_end();
                if (named != OID(kP256Oid))
                    return std::unexpected(malformed);
            } else if (field.is_a(1, context_constructed)) {
                BER_Decoder(field.bits(), field.length()).decode(point, BIT_STRING).verify_end();
            } else {
                return std::unexpected(malformed);
            }
        }
        ec.end_cons();
        inner.verify_end();
        if (version != 1 || scalar.empty() || scalar.size() > 32)
            return std::unexpected(malformed);
        std::array<uint8_t, 32> d{};
        // Aligned to the right, because an encoder may drop leading zeros: a 31-byte scalar fills
        // d[1] to d[31] and d[0] stays zero.
        std::copy(scalar.begin(), scalar.end(), d.begin() + (32 - scalar.size()));
        if (!is_valid_scalar(d))
            return std::unexpected(malformed);
        // The point is derived from the scalar, and a stored one is just compared with it. A
        // mismatch rejects the document; a missing point is accepted.
        auto q = public_point_of(BigInt(d.data(), d.size()));
        if (!point.empty() &&
            (point.size() != q.size() || !std::equal(q.begin(), q.end(), point.begin())))
            return std::unexpected(malformed);
        DeviceKey key(d, q);
        ::explicit_bzero(d.data(), d.size());
        return key;
    } catch (const std::exception&) {
        return std::unexpected(malformed);
    }
}

std::expected<void, CryptoError> write_device_key_file(const std::filesystem::path& path,
                                                       std::string_view pkcs8,
                                                       const KeyProtection& protection) {
    auto blob = protection.protect(pkcs8);
    if (!blob)
        return std::unexpected(CryptoError::key("DPAPI CryptProtectData failed"));
    std::string content = std::string(kHeader) + *blob;
    if (path.has_parent_path()) {
        if (auto made = create_dirs(path.parent_path(), 0700); !made)
            return std::unexpected(CryptoError::io(made.error().text));
    }
    auto tmp = temporary_key_path(path);
    // Also narrows a temporary file that an earlier failure left with wider rights.
    auto opened = open_private_file(tmp, O_TRUNC);
    if (!opened)
        return std::unexpected(CryptoError::io(opened.error().text));
    int fd = *opened;
    size_t written = 0;
    // write may take fewer bytes than offered, so the loop carries on from written; a call
    // interrupted by a signal before it wrote anything is repeated.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(CryptoError::io(os_error_text(err)));
        }
        written += static_cast<size_t>(n);
    }
    // Must precede the rename; otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(CryptoError::io(os_error_text(err)));
    }
    ::close(fd);
    // Swaps the file in one step, so a reader finds the old key or the new one, never a part.
    // After an earlier write error the temporary file stays behind, and the next attempt truncates
    // it.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(CryptoError::io(os_error_text(errno)));
    return {};
}

// An existing file is read without the lock. If it is damaged or cannot be unprotected, the error
// goes to the caller and no new key takes its place, since that would change the public key.
std::expected<DeviceKey, CryptoError> load_or_create_device_key(const std::filesystem::path& path,
                                                                const KeyProtection& protection) {
    int err = 0;
    switch (inspect(path, err)) {
        case PathState::RegularFile:
            return read_key_file(path, protection);
        case PathState::Error:
            return std::unexpected(CryptoError::io(os_error_text(err)));
        case PathState::Absent:
            break;
    }
    std::lock_guard lock(creation_mutex());
    // Another caller may have stored the key while this one waited.
    if (inspect(path, err) == PathState::RegularFile)
        return read_key_file(path, protection);
    return make_and_store_key(path, protection);
}

std::expected<DeviceKey, CryptoError> load_or_create_device_key(const std::filesystem::path& path) {
    return load_or_create_device_key(path, *default_key_protection());
}

// Does not read the present file, so it also works when that one is damaged. The old key stays in
// place until the rename, so a failure before then loses nothing.
std::expected<DeviceKey, CryptoError> replace_device_key(const std::filesystem::path& path,
                                                         const KeyProtection& protection) {
    std::lock_guard lock(creation_mutex());
    return make_and_store_key(path, protection);
}

std::expected<std::string, CryptoError> sign_with_device_key(const std::filesystem::path& path,
                                                             std::string_view message,
                                                             const KeyProtection& protection) {
    auto key = load_or_create_device_key(path, protection);
    if (!key)
        return std::unexpected(key.error());
    try {
        const auto& d = key->scalar();
        Botan::ECDSA_PrivateKey private_key(Botan::system_rng(), p256(),
                                            Botan::BigInt(d.data(), d.size()));
        // Botan derives the nonce with RFC 6979 from the key and the digest; s is left as
        // computed (no low-s normalisation).
        Botan::PK_Signer signer(private_key, Botan::system_rng(), "EMSA1(SHA-256)",
                                Botan::DER_SEQUENCE);
        // Takes the message itself; the signer hashes it. The DER signature varies in length, as r
        // and s are integers without fixed width, and the Base64 text may vary with it.
        auto signature = signer.sign_message(reinterpret_cast<const uint8_t*>(message.data()),
                                             message.size(), Botan::system_rng());
        return Botan::base64_encode(signature);
    } catch (const std::exception& e) {
        return std::unexpected(CryptoError::key(std::string("sign: ") + e.what()));
    }
}

std::expected<std::string, CryptoError> sign_with_device_key(const std::filesystem::path& path,
                                                             std::string_view message) {
    return sign_with_device_key(path, message, *default_key_protection());
}

// The 91 bytes of encode_spki make 31 Base64 groups, the last one padded, so the text has 124
// characters.
std::expected<std::string, CryptoError> device_public_key_spki(const std::filesystem::path& path,
                                                               const KeyProtection& protection) {
    auto key = load_or_create_device_key(path, protection);
    if (!key)
        return std::unexpected(key.error());
    try {
        auto der = encode_spki(key->public_point());
        return Botan::base64_encode(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    } catch (const std::exception& e) {
        return std::unexpected(CryptoError::key(std::string("spki encode: ") + e.what()));
    }
}

std::expected<std::string, CryptoError> device_public_key_spki(const std::filesystem::path& path) {
    return device_public_key_spki(path, *default_key_protection());
}

}  // namespace kesa::crypto
