// A scripted audio device layer and recorder clock for the recorder's tests.
//
// FakeAudioHost hands out devices, formats and failures as set up by the test and keeps the
// open stream's data callback, so a test "delivers" samples with deliver(). FakeClock either
// advances by every sleep (ticks run at once, with an optional hook per tick) or is frozen:
// time stands still and each sleep takes a real millisecond, so a recording can neither reach
// its time limit nor busy-spin while a test on another thread stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_input.hpp"
#include "audio/recorder_clock.hpp"

namespace kesa::test {

class FakeAudioHost : public audio::AudioHost {
  public:
    std::expected<std::vector<audio::InputDevice>, Error> devices{
        std::vector<audio::InputDevice>{}};
    std::optional<audio::InputDevice> default_device;
    std::map<std::string, std::expected<audio::InputFormat, Error>> formats;
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    std::function<void()> before_open;        // runs inside open_input_stream (may block)
    std::function<void()> before_default;     // runs inside default_input_device (may throw)
    std::vector<std::byte> deliver_on_close;  // data the "driver" delivers just before closing
    std::function<void()> after_close;

    // Observations.
    std::string opened_key;
    audio::InputFormat opened_format;
    std::atomic<int> closes{0};

    std::expected<std::vector<audio::InputDevice>, Error> input_devices() override {
        return devices;
    }
    std::optional<audio::InputDevice> default_input_device() override {
        if (before_default)
            before_default();
        return default_device;
    }
    std::expected<audio::InputFormat, Error> default_input_format(
        const audio::InputDevice& device) override {
        auto it = formats.find(device.key);
        if (it == formats.end())
            return fail("no such device");
        return it->second;
    }
    std::expected<std::unique_ptr<audio::InputStream>, Error> open_input_stream(
        const audio::InputDevice& device, const audio::InputFormat& format,
        audio::DataCallback on_data, audio::ErrorCallback on_error) override {
        if (before_open)
            before_open();
        if (open_error)
            return fail(*open_error);
        opened_key = device.key;
        opened_format = format;
        {
            std::lock_guard lock(mutex_);
            on_data_ = std::move(on_data);
            on_error_ = std::move(on_error);
        }
        return std::make_unique<Stream>(*this);
    }

    void deliver(std::span<const std::byte> data) {
        std::lock_guard lock(mutex_);
        if (on_data_)
            on_data_(data);
    }
    template <class T>
    void deliver_samples(const std::vector<T>& samples) {
        deliver(std::as_bytes(std::span(samples)));
    }
    void fail_stream(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (on_error_)
            on_error_(text);
    }

    // Sets up one device with a format and makes it the default.
    void one_device(std::string key, std::string name, audio::InputFormat format) {
        audio::InputDevice d{key, name};
        devices = std::vector<audio::InputDevice>{d};
        default_device = d;
        formats.emplace(key, format);
    }

  private:
    class Stream : public audio::InputStream {
      public:
        explicit Stream(FakeAudioHost& host) : host_(host) {}
        ~Stream() override { close(); }
        std::expected<void, Error> start() override {
            if (host_.start_error)
                return fail(*host_.start_error);
            return {};
        }
        void close() override {
            if (closed_)
                return;
            closed_ = true;
            if (!host_.deliver_on_close.empty())
                host_.deliver(host_.deliver_on_close);
            {
                std::lock_guard lock(host_.mutex_);
                host_.on_data_ = nullptr;
                host_.on_error_ = nullptr;
            }
            ++host_.closes;
            if (host_.after_close)
                host_.after_close();
        }

      private:
        FakeAudioHost& host_;
        bool closed_ = false;
    };

    std::mutex mutex_;
    audio::DataCallback on_data_;
    audio::ErrorCallback on_error_;
};

class FakeClock : public audio::RecorderClock {
  public:
    explicit FakeClock(bool frozen = false) : frozen(frozen) {}

    std::atomic<bool> frozen;
    // Called after each advancing sleep with the number of that sleep (1, 2, ...).
    std::function<void(int)> on_tick;

    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
    }
    void sleep_for(std::chrono::milliseconds d) override {
        if (frozen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        now_ms_ += d.count();
        ++ticks_;
        if (on_tick)
            on_tick(ticks_);
    }
    void advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }

  private:
    std::atomic<int64_t> now_ms_{1000};
    int ticks_ = 0;
};

}  // namespace kesa::test
