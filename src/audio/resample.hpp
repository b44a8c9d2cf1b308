// Conversion of a finished recording from the device's rate to the 16 kHz of the WAV files:
// a raised-cosine windowed-sinc low-pass when downsampling, linear interpolation when
// upsampling, a plain copy at 16 kHz. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kesa::audio {

inline constexpr uint32_t kOutputRate = 16000;

// The samples at 16000 Hz as signed 16-bit values in -32767..32767 (input clamped to [-1, 1]).
std::vector<int16_t> resample_to_16k(std::span<const float> samples, uint32_t device_rate);

// A float sample clamped to [-1, 1], scaled by 32767 and truncated; NaN becomes 0.
int16_t to_pcm16(float value);

}  // namespace kesa::audio
