/*
 * Makes UUIDs as text: time-ordered version 7 ids from the clock and the kernel's random bytes,
 * and repeatable version 3 ids from the MD5 of a name. new_uuid_v7 passes one shared state through
 * next_uuid_v7 under a mutex, so ids made in one process keep increasing even when the clock
 * stands still or steps back.
 */
#include "util/uuid.hpp"

#include <botan/hash.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "util/time.hpp"

namespace kesa {

namespace {

void fill_random(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the
        // loop.
        ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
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
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

UuidBytes uuid_v7_bytes(int64_t unix_millis, const std::array<uint8_t, 10>& random) {
    UuidBytes b{};
    auto ms = static_cast<uint64_t>(unix_millis < 0 ? 0 : unix_millis);
    // The low 48 bits of the time go first, highest byte in front, so comparing ids byte by byte
    // compares their times.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
    // The version and variant replace the top four bits of random[0] and the top two of random[2],
    // leaving 74 of the 80 bits.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x70);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

UuidBytes next_uuid_v7(UuidV7State& state, int64_t unix_millis,
                       const std::array<uint8_t, 10>& random) {
    // The 74 bits after the version and variant bits: 12 bits of rand_a, 62 of rand_b.
    auto rand_a = [](const std::array<uint8_t, 10>& r) {
        return static_cast<uint16_t>(((r[0] & 0x0f) << 8) | r[1]);
    };
    auto rand_b = [](const std::array<uint8_t, 10>& r) {
        uint64_t v = r[2] & 0x3f;
        for (int i = 3; i < 10; ++i) v = (v << 8) | r[i];
        return v;
    };
    uint16_t a;
    uint64_t b;
    if (!state.started || unix_millis > state.millis) {
        state.started = true;
        state.millis = unix_millis;
        a = rand_a(random);
        b = rand_b(random) &
            ((uint64_t{1} << 61) - 1);  // headroom to count up within the millisecond
    } else {
        // Same millisecond, or the clock stepped back: count up from the last id so that ids
        // keep the order in which they were made.
        a = rand_a(state.random);
        b = rand_b(state.random) + 1;
        // b has left its 62 bits, so it wraps to 0 and carries into a.
        if (b >> 62) {
            b = 0;
            if (++a > 0x0fff) {
                a = 0;
                ++state.millis;  // every counter bit is used: borrow the next millisecond
            }
        }
    }
    std::array<uint8_t, 10> r{};
    r[0] = static_cast<uint8_t>(a >> 8);
    r[1] = static_cast<uint8_t>(a);
    // Seven bytes are filled from the lowest up, shifting b each time; its top six bits remain for
    // r[2].
    for (int i = 9; i >= 3; --i, b >>= 8) r[i] = static_cast<uint8_t>(b);
    r[2] = static_cast<uint8_t>(b & 0x3f);
    state.random = r;
    return uuid_v7_bytes(state.millis, r);
}

std::string new_uuid_v7() {
    static std::mutex mutex;
    static UuidV7State state;
    std::array<uint8_t, 10> random{};
    fill_random(random.data(), random.size());
    // The clock is read and the state advanced under the same lock, so ids follow the order in
    // which threads get it.
    std::lock_guard lock(mutex);
    return uuid_to_string(next_uuid_v7(state, now_unix_millis(), random));
}

std::string name_based_uuid_v3(std::string_view name) {
    auto md5 = Botan::HashFunction::create_or_throw("MD5");
    // The name is hashed alone, with no namespace UUID before it, so standard version 3 generators
    // give other ids for the same name.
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
