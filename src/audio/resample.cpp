/*
 * Every output sample i is computed on its own from input position i * r, where r is the device
 * rate over the output rate, so nothing carries over from one sample to the next. resample_to_16k
 * picks the path by comparing the two rates, and output_count fixes the length before the loops
 * run. All paths end in to_pcm16, whose clamp absorbs any overshoot of the filter.
 */
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

namespace kesa::audio {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Rounds to the nearest count but yields at least 1: 1000 samples at 48000 Hz give 333, while a
// single one rounds from 0.33 to 0 and is raised to 1.
size_t output_count(size_t n, double ratio) {
    auto rounded = std::llround(static_cast<double>(n) / ratio);
    return static_cast<size_t>(std::max<long long>(1, rounded));
}

float low_pass_sample(std::span<const float> s, size_t i, double r, int64_t h, double fc) {
    const auto n = static_cast<int64_t>(s.size());
    const double c = static_cast<double>(i) * r;
    const auto f = static_cast<int64_t>(std::floor(c));
    const int64_t from = std::max<int64_t>(f - h, 0);
    const int64_t to = std::min<int64_t>(f + h, n - 1);
    const double half_width = static_cast<double>(h);
    double acc = 0.0;
    double wsum = 0.0;
    for (int64_t p = from; p <= to; ++p) {
        const double d = static_cast<double>(p) - c;
        if (std::abs(d) >= half_width)
            continue;
        // At the centre sin(a) / a would be 0 / 0, so its limit 1 is used there.
        const double a = (fc * kTwoPi) * d;
        const double sinc = std::abs(a) < 1e-8 ? 1.0 : std::sin(a) / a;
        const double weight = (std::cos((d * kPi) / half_width) + 1.0) * 0.5 * sinc;
        acc += static_cast<double>(s[static_cast<size_t>(p)]) * weight;
        wsum += weight;
    }
    // Dividing by the sum of the weights keeps a constant input at its level, even near the ends
    // where the window is cut off.
    if (std::abs(wsum) > 1e-9)
        return static_cast<float>(acc / wsum);
    return s[static_cast<size_t>(std::clamp<int64_t>(f, 0, n - 1))];
}

}  // namespace

int16_t to_pcm16(float value) {
    // NaN passes through clamp, and converting it to an integer is undefined, so it has to be
    // caught first.
    if (std::isnan(value))
        return 0;
    return static_cast<int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
}

std::vector<int16_t> resample_to_16k(std::span<const float> samples, uint32_t device_rate) {
    std::vector<int16_t> out;
    const size_t n = samples.size();
    if (device_rate == 0 || n == 0)
        return out;
    if (device_rate == kOutputRate) {
        out.reserve(n);
        for (float v : samples) out.push_back(to_pcm16(v));
        return out;
    }
    const double r = static_cast<double>(device_rate) / static_cast<double>(kOutputRate);
    const size_t m = output_count(n, r);
    out.reserve(m);
    if (device_rate > kOutputRate) {
        // The window grows with the ratio up to 24 samples a side: 48000 Hz gives r = 3 and h =
        // 12. The cutoff 0.45 / r is in cycles per input sample, which is 7200 Hz at any device
        // rate, below the 8000 Hz limit of the output.
        const auto h =
            std::min<int64_t>(std::max<int64_t>(4 * static_cast<int64_t>(std::ceil(r)), 4), 24);
        const double fc = 0.45 / r;
        for (size_t i = 0; i < m; ++i)
            out.push_back(to_pcm16(low_pass_sample(samples, i, r, h, fc)));
        return out;
    }
    for (size_t i = 0; i < m; ++i) {
        const double pos = static_cast<double>(i) * r;
        // The last positions can lie past the final sample: 3 samples at 8000 Hz give 6 outputs,
        // and i = 5 lands on 2.5. Both indexes then stay at 2 and the last value is held.
        const size_t i0 = std::min(static_cast<size_t>(std::floor(pos)), n - 1);
        const size_t i1 = std::min(i0 + 1, n - 1);
        const auto t = static_cast<float>(pos - static_cast<double>(i0));
        out.push_back(to_pcm16((1.0f - t) * samples[i0] + t * samples[i1]));
    }
    return out;
}

}  // namespace kesa::audio
