// The recordings' WAV form: a 44-byte header (PCM, 1 channel, 16000 Hz, 16 bits) and the
// samples, all little-endian. Other subsystems read these files back, so the bytes are fixed.
// Pure functions and one writer; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "util/error.hpp"

namespace kesa::audio {

inline constexpr size_t kWavHeaderSize = 44;

// The header for data_size bytes of samples.
std::array<uint8_t, kWavHeaderSize> wav_header(uint32_t data_size);

// Creates the file (replacing one of that name), writes a header with zero sizes and the
// samples through an 8192-byte buffer, then the two sizes in place. The error is the
// operating system's text of the failed step.
std::expected<void, Error> write_wav_file(const std::filesystem::path& path,
                                          std::span<const int16_t> samples);

}  // namespace kesa::audio
