// Identifiers: UUID version 7 for every new record, and the name-based id of the birthdays
// folder (the MD5 digest of the name alone, no namespace, with the version-3 and RFC 4122
// variant bits set). Both are written as lower-case hyphenated text. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesa {

using UuidBytes = std::array<uint8_t, 16>;

// A new UUID v7: 48 bits of Unix milliseconds, then random bits from the system generator.
// Ids made by one process increase strictly, also within one millisecond, so sorting by id
// gives the order of creation.
std::string new_uuid_v7();

// The generator's memory between two ids.
struct UuidV7State {
    bool started = false;
    int64_t millis = 0;
    std::array<uint8_t, 10> random{};
};

// The next id after the one state remembers (the building block of new_uuid_v7; for tests).
UuidBytes next_uuid_v7(UuidV7State& state, int64_t unix_millis, const std::array<uint8_t, 10>& random);

// UUID v7 from a given time and random bytes (the building block of new_uuid_v7; for tests).
UuidBytes uuid_v7_bytes(int64_t unix_millis, const std::array<uint8_t, 10>& random);

// The version-3 UUID of a name hashed alone.
std::string name_based_uuid_v3(std::string_view name);

// Lower-case hyphenated text of 16 bytes.
std::string uuid_to_string(const UuidBytes& bytes);

// The fixed id of the birthdays system folder.
const std::string& birthdays_folder_id();

}  // namespace kesa
