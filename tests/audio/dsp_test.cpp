// The pure parts of a recording: resampling, mixing to mono, waveform, quiet flag, WAV bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>

#include "audio/recorder.hpp"
#include "audio/resample.hpp"
#include "audio/wav_file.hpp"
#include "audio/waveform.hpp"
#include "support/temp_dir.hpp"

namespace kesa::audio {
namespace {

// Feeds hand-built inputs to the sample functions and compares the results with values that can be
// worked out on paper. The tests follow the path of a recording: raw device bytes become mono
// floats, those become 16 kHz 16-bit samples, and the samples end up in a WAV file, with the level
// and waveform figures checked beside them. Exact comparison is used where truncation makes the
// result unique, and a tolerance where a filter is involved. Sine inputs are measured by their
// peak, leaving out both ends of the output.
std::vector<float> tone(double hz, uint32_t rate, size_t n, float amplitude) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    return out;
}

// Adding skip_edges to i instead of subtracting it from the size keeps the unsigned arithmetic
// from wrapping. A list of at most 2 * skip_edges samples therefore gives 0. Widening to int first
// lets -32768 have an absolute value.
int peak_of(const std::vector<int16_t>& s, size_t skip_edges) {
    int peak = 0;
    for (size_t i = skip_edges; i + skip_edges < s.size(); ++i)
        peak = std::max(peak, std::abs(int{s[i]}));
    return peak;
}

TEST(Resample, AtSixteenKilohertzCopiesClampedAndScaled) {
    std::vector<float> in{0.5f, 1.0f, -1.0f, 1.5f, -2.0f, 0.00003f, -0.00003f, NAN};
    // Scaling is by 32767 and truncates towards zero: 0.5 gives 16383.5 and so 16383, and 0.00003
    // gives 0.98 and so 0. Values outside -1 to 1 are clamped first, so -32768 does not appear,
    // and NaN becomes 0.
    EXPECT_EQ(resample_to_16k(in, 16000),
              (std::vector<int16_t>{16383, 32767, -32767, 32767, -32767, 0, 0, 0}));
}

TEST(Resample, NoSamplesOrNoRateGivesNothing) {
    std::vector<float> one{0.5f};
    EXPECT_TRUE(resample_to_16k({}, 48000).empty());
    EXPECT_TRUE(resample_to_16k(one, 0).empty());
}

TEST(Resample, OutputCountIsRoundedRatio) {
    struct Case {
        uint32_t rate;
        size_t n;
        size_t expected;
    };
    // The count is n * 16000 / rate, rounded to nearest: 301 / 3 = 100.33 gives 100 and 302 / 3 =
    // 100.67 gives 101. A single sample at 48 kHz would round to 0, yet one is expected, so
    // non-empty input does not vanish.
    for (auto c : std::vector<Case>{{48000, 300, 100},
                                    {48000, 301, 100},
                                    {48000, 302, 101},
                                    {48000, 1, 1},
                                    {44100, 441, 160},
                                    {44100, 44100, 16000},
                                    {192000, 1200, 100},
                                    {8000, 5, 10},
                                    {11025, 11025, 16000}}) {
        std::vector<float> in(c.n, 0.25f);
        EXPECT_EQ(resample_to_16k(in, c.rate).size(), c.expected) << c.rate << " Hz, " << c.n;
    }
}

TEST(Resample, DownsamplingKeepsLevelsAndFiltersAboveTheNewBand) {
    for (uint32_t rate : {22050u, 44100u, 48000u, 96000u, 192000u}) {
        // A constant stays itself: the weights are normalised.
        std::vector<float> dc(rate / 10, 0.5f);
        auto out = resample_to_16k(dc, rate);
        // The first and last samples are held to the same value as the middle, so a level that
        // sags at the ends fails here.
        for (int16_t v : out) ASSERT_EQ(v, 16383) << rate;
        // A 1 kHz tone passes at its amplitude.
        auto pass = resample_to_16k(tone(1000, rate, rate / 5, 0.8f), rate);
        // A fifth of a second gives 3200 output samples, of which 40 at each end are ignored. The
        // allowed error is 2% of full scale, about 655 steps around 26213.
        EXPECT_NEAR(peak_of(pass, 40), 0.8 * 32767, 0.02 * 32767) << rate;
    }
    // A 12 kHz tone cannot be represented at 16 kHz; decimating without a filter would fold it
    // to 4 kHz at full strength.
    for (uint32_t rate : {48000u, 96000u}) {
        auto stop = resample_to_16k(tone(12000, rate, rate / 5, 0.9f), rate);
        // Taking every third sample of the 48 kHz tone would peak near 29490; the bound is about
        // 1638.
        EXPECT_LT(peak_of(stop, 40), 0.05 * 32767) << rate;
    }
}

TEST(Resample, UpsamplingInterpolatesAndEndsOnTheLastSample) {
    std::vector<float> in{0.0f, 1.0f};
    // Output i lies at input position i / 2: 0, 0.5, 1 and 1.5. The second is the midpoint of 0
    // and 1, and the fourth, past the last input, repeats that input.
    EXPECT_EQ(resample_to_16k(in, 8000), (std::vector<int16_t>{0, 16383, 32767, 32767}));
    std::vector<float> ramp{-0.5f, 0.1f, 0.7f, 0.3f};
    auto out = resample_to_16k(ramp, 8000);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out.back(), to_pcm16(0.3f));
}

TEST(Waveform, LevelAndPointFromTickPeak) {
    struct Case {
        float peak;
        float level;
        uint16_t point;
    };
    for (auto c : std::vector<Case>{
             {0.0f, 0.0f, 0}, {0.25f, 0.5f, 8191}, {1.0f, 1.0f, 32767}, {3.0f, 1.0f, 32767}}) {
        // The level is the square root of the peak, limited to 1, so 0.25 shows as 0.5. The
        // waveform point stays linear: 0.25 * 32767 = 8191.75, cut to 8191.
        EXPECT_FLOAT_EQ(level_from_peak(c.peak), c.level) << c.peak;
        EXPECT_EQ(waveform_point(c.peak), c.point) << c.peak;
    }
}

TEST(Waveform, ReductionKeepsShortListsAndTakesBucketMaxima) {
    std::vector<uint16_t> short_list(90);
    for (size_t i = 0; i < short_list.size(); ++i) short_list[i] = static_cast<uint16_t>(i * 3);
    // Up to 120 points need no reduction, so 90 come back unchanged.
    EXPECT_EQ(reduce_waveform(short_list), short_list);
    EXPECT_TRUE(reduce_waveform({}).empty());

    std::vector<uint16_t> ramp(1800);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint16_t>(i);
    auto reduced = reduce_waveform(ramp);
    ASSERT_EQ(reduced.size(), 120u);
    // Each bucket covers 1800 / 120 = 15 points. On a rising ramp the largest is the last one, so
    // bucket 0 gives 14 and bucket 1 gives 29.
    for (size_t j = 0; j < 120; ++j) EXPECT_EQ(reduced[j], 15 * j + 14) << j;

    // 121 points: one bucket takes two of them.
    std::vector<uint16_t> odd(121);
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint16_t>(121 - i);
    auto r = reduce_waveform(odd);
    ASSERT_EQ(r.size(), 120u);
    EXPECT_EQ(r.front(), 121);
    // The values fall from 121 to 1, so a bucket's maximum is its first point. A last value of 2
    // means the final bucket holds both 2 and 1.
    EXPECT_EQ(r.back(), 2);
}

TEST(Waveform, QuietBelowThreshold) {
    // The threshold itself counts as not quiet; only peaks below it do.
    EXPECT_FALSE(is_quiet(0.015f));
    EXPECT_TRUE(is_quiet(0.0149f));
    EXPECT_TRUE(is_quiet(0.0f));
    EXPECT_FALSE(is_quiet(1.5f));
}

// Copies the values in the machine's own byte order, as a device buffer would hold them. T has to
// be trivially copyable for the memcpy to be valid.
template <class T>
std::vector<std::byte> bytes_of(std::vector<T> values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

TEST(MixToMono, ConvertsEachAcceptedFormatAndAveragesFrames) {
    struct Case {
        const char* what;
        std::vector<std::byte> data;
        SampleFormat format;
        uint16_t channels;
        std::vector<float> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Signed integers are divided by their negative limit, so 16384 / 32768 = 0.5 and the positive
    // end stays just below 1. Unsigned samples are centred on 32768 first. An incomplete last
    // frame is dropped, and zero channels give an empty result.
    std::vector<Case> cases{
        {"i16 stereo",
         bytes_of<int16_t>({16384, -16384, 32767, 32767, -32768, -32768}),
         SampleFormat::I16,
         2,
         {0.0f, 32767.0f / 32768.0f, -1.0f}},
        {"u16 mono",
         bytes_of<uint16_t>({32768, 0, 65535}),
         SampleFormat::U16,
         1,
         {0.0f, -1.0f, 32767.0f / 32768.0f}},
        {"i32 mono",
         bytes_of<int32_t>({std::numeric_limits<int32_t>::min(), 1 << 30}),
         SampleFormat::I32,
         1,
         {-1.0f, 0.5f}},
        {"f32 clamped",
         bytes_of<float>({2.0f, 2.0f, -0.25f, -0.75f}),
         SampleFormat::F32,
         2,
         {1.0f, -0.5f}},
        {"f32 nan", bytes_of<float>({nan, 0.5f}), SampleFormat::F32, 1, {0.0f, 0.5f}},
        {"partial frame", bytes_of<int16_t>({16384, 16384, 100}), SampleFormat::I16, 2, {0.5f}},
        {"no channels", bytes_of<int16_t>({1, 2}), SampleFormat::I16, 0, {}},
        {"empty", {}, SampleFormat::F32, 1, {}},
    };
    // The floats are compared exactly, which works because the expected fractions are
    // representable in binary. NaN never equals itself, so the NaN case has to expect 0.
    for (const auto& c : cases)
        EXPECT_EQ(mix_to_mono(c.data, c.format, c.channels), c.expected) << c.what;
}

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Wav, HeaderFields) {
    auto h = wav_header(6);
    // The values are little-endian. The RIFF size is 36 + 6 = 42, 0x3e80 is 16000 samples per
    // second and 0x7d00 is 32000 bytes per second, from one channel of two bytes.
    const unsigned char expected[44] = {'R', 'I', 'F',  'F',  42,  0,   0,    0,    'W', 'A', 'V',
                                        'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                        1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                        0,   16,  0,    'd',  'a', 't', 'a',  6,    0,   0,   0};
    EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

TEST(Wav, FileHoldsHeaderAndLittleEndianSamples) {
    test::TempDir dir;
    // More than one write buffer's worth, so the buffering is crossed.
    std::vector<int16_t> samples(5000);
    // The products run past the 16-bit range near the end and wrap, so both signs occur. No two of
    // the 5000 values are equal, which makes a lost or shifted block visible.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 13 - 30000);
    auto path = dir / "a.wav";
    ASSERT_TRUE(write_wav_file(path, samples));
    std::string bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
    auto header = wav_header(static_cast<uint32_t>(2 * samples.size()));
    EXPECT_EQ(bytes.substr(0, 44), std::string(header.begin(), header.end()));
    for (size_t i = 0; i < samples.size(); ++i) {
        // The casts to uint8_t matter where char is signed: a low byte above 127 would otherwise
        // be sign-extended over the high byte.
        int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[44 + 2 * i]) |
                                         (static_cast<uint8_t>(bytes[45 + 2 * i]) << 8));
        ASSERT_EQ(v, samples[i]) << i;
    }

    // Replacing an existing file; an empty recording is the bare header.
    ASSERT_TRUE(write_wav_file(path, {}));
    auto empty = wav_header(0);
    // The earlier file had 10044 bytes, so this also requires the old content to be cut off rather
    // than partly overwritten.
    EXPECT_EQ(file_bytes(path), std::string(empty.begin(), empty.end()));
}

TEST(Wav, WriteFailureGivesTheSystemText) {
    test::TempDir dir;
    // The parent directory does not exist and the writer is expected not to create it.
    auto r = write_wav_file(dir / "missing" / "a.wav", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kesa::audio
