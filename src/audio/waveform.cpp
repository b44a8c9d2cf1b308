/*
 * Stateless arithmetic on peak values, where inputs above full scale are capped and long waveforms
 * shrink by keeping the loudest point of each bucket.
 */
#include "audio/waveform.hpp"

#include <algorithm>
#include <cmath>

namespace kesa::audio {

float level_from_peak(float tick_peak) {
    return std::sqrt(std::min(tick_peak, 1.0f));
}

uint16_t waveform_point(float tick_peak) {
    const float x = std::min(tick_peak, 1.0f);
    // The negated test also sends NaN to 0, which a plain x <= 0 would let through to the integer
    // conversion.
    if (!(x > 0.0f))
        return 0;
    return static_cast<uint16_t>(x * 32767.0f);
}

std::vector<uint16_t> reduce_waveform(std::span<const uint16_t> points) {
    const size_t k = points.size();
    if (k <= kReducedWaveformPoints)
        return {points.begin(), points.end()};
    std::vector<uint16_t> out;
    out.reserve(kReducedWaveformPoints);
    // The bucket width may be fractional: 300 points give 2.5, so the buckets cover 0-1, 2-4, 5-6
    // and so on, leaving no point out.
    const double b = static_cast<double>(k) / static_cast<double>(kReducedWaveformPoints);
    for (size_t j = 0; j < kReducedWaveformPoints; ++j) {
        const auto from = static_cast<size_t>(std::floor(static_cast<double>(j) * b));
        const auto next = static_cast<size_t>(std::floor(static_cast<double>(j + 1) * b));
        // At least one point per bucket, since the result of max_element on an empty range must
        // not be dereferenced.
        const size_t to = std::max(std::min(next, k), from + 1);
        out.push_back(*std::max_element(points.begin() + static_cast<std::ptrdiff_t>(from),
                                        points.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    return out;
}

bool is_quiet(float overall_peak) {
    return overall_peak < kQuietThreshold;
}

}  // namespace kesa::audio
