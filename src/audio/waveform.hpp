// The per-tick numbers of a recording: the level sent to the page, the waveform point kept for
// the file's preview, the reduction of those points to at most 120, and the quiet test.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kesa::audio {

inline constexpr size_t kMaxWaveformPoints = 4000;
inline constexpr size_t kReducedWaveformPoints = 120;
inline constexpr float kQuietThreshold = 0.015f;

// The square root of the tick peak capped at 1.
float level_from_peak(float tick_peak);
// The tick peak capped at 1, times 32767, truncated (0..32767).
uint16_t waveform_point(float tick_peak);
// At most 120 points: unchanged when there are no more, else 120 bucket maxima.
std::vector<uint16_t> reduce_waveform(std::span<const uint16_t> points);
// True when the largest sample seen stayed below 0.015.
bool is_quiet(float overall_peak);

}  // namespace kesa::audio
