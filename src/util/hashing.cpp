/*
 * Turns bytes in memory, or a file fed through one fixed buffer, into a SHA-256 digest with Botan
 * and spells it as lower-case hexadecimal through to_hex, the form that is_sha256_hex accepts.
 */
#include "util/hashing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <botan/hash.h>
#include <array>
#include <cerrno>

#include "util/files.hpp"

namespace kesa {

namespace {

std::string to_hex(const uint8_t* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: the byte 0xa5 gives "a5", and 0x07 keeps its zero as "07".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto digest = hash->final();
    return to_hex(digest.data(), digest.size());
}

std::expected<std::string, Error> sha256_file_hex(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    std::array<uint8_t, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so the same read is tried
            // again.
            if (errno == EINTR)
                continue;
            // errno is saved first, since close may overwrite it.
            int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        if (n == 0)
            break;
        // A read may return fewer bytes than the buffer holds, so only the n bytes filled are
        // hashed.
        hash->update(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    auto digest = hash->final();
    return to_hex(digest.data(), digest.size());
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64)
        return false;
    // Upper-case digits are refused, so one digest has a single accepted spelling.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace kesa
