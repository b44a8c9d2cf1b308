// What the fuzz targets share: the input as text, and a check that stops the run with a message
// (libFuzzer keeps the input that reached it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kesa::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input; a failure is a finding, not an expected error.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

// Reads fixed-width parameters off the front of the input; missing bytes read as 0.
class Cursor {
  public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
    std::string_view rest() const {
        return pos_ < size_
                   ? std::string_view(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_)
                   : std::string_view();
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace kesa::fuzz
