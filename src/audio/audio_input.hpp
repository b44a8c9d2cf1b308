// The audio device layer the recorder captures through: input devices with their names, the
// default input device, a device's default input format and capture streams whose driver
// thread calls a data callback and an error callback.
//
// An AudioHost may be used from any thread. An InputStream belongs to its opener; close() stops
// the driver's calls to both callbacks before it returns and must not be called from inside a
// callback. The one implementation is PulseAudio (pulse_input.hpp); tests bring their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kesa::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the name used in "Unsupported sample format: ".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample.
size_t sample_format_size(SampleFormat format);

struct InputFormat {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

struct InputDevice {
    std::string key;                  // the layer's own handle of the device
    std::optional<std::string> name;  // none when the name cannot be read
};

// Interleaved samples in the stream's format, native byte order, not necessarily aligned.
using DataCallback = std::function<void(std::span<const std::byte> data)>;
using ErrorCallback = std::function<void(std::string_view error_text)>;

class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual std::expected<void, Error> start() = 0;
    // Idempotent; also done by the destructor.
    virtual void close() = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;

    virtual std::expected<std::vector<InputDevice>, Error> input_devices() = 0;
    // None when the system has no default input device.
    virtual std::optional<InputDevice> default_input_device() = 0;
    // Fails when the device is not a capture device or its format cannot be read.
    virtual std::expected<InputFormat, Error> default_input_format(const InputDevice& device) = 0;
    virtual std::expected<std::unique_ptr<InputStream>, Error> open_input_stream(
        const InputDevice& device, const InputFormat& format, DataCallback on_data,
        ErrorCallback on_error) = 0;
};

}  // namespace kesa::audio
