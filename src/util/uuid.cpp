#include "util/uuid.hpp"

#include <botan/hash.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "util/time.hpp"

namespace kesa {

namespace {

void fill_random(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("system random generator unavailable");
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string uuid_to_string(const UuidBytes& b) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

UuidBytes uuid_v7_bytes(int64_t unix_millis, const std::array<uint8_t, 10>& random) {
    UuidBytes b{};
    auto ms = static_cast<uint64_t>(unix_millis < 0 ? 0 : unix_millis);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x70);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string new_uuid_v7() {
    std::array<uint8_t, 10> random{};
    fill_random(random.data(), random.size());
    return uuid_to_string(uuid_v7_bytes(now_unix_millis(), random));
}

std::string name_based_uuid_v3(std::string_view name) {
    auto md5 = Botan::HashFunction::create_or_throw("MD5");
    md5->update(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    auto digest = md5->final();
    UuidBytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x30);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return uuid_to_string(b);
}

const std::string& birthdays_folder_id() {
    static const std::string id = name_based_uuid_v3("app.kesa/folders/BIRTHDAYS");
    return id;
}

}  // namespace kesa
