// Stand-ins for the shell in tests of the core: an event sink that records what it is given
// and shell hooks with an in-memory autostart entry. Both are thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/event_sink.hpp"
#include "app/shell_hooks.hpp"
#include "audio/audio_input.hpp"

namespace kesa::test {

// Equality compares the payload as text, so the same JSON with its keys in another order counts as
// a different event.
struct RecordedEvent {
    std::string name;
    std::string payload;  // compact JSON text

    bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventSink : public app::EventSink {
  public:
    std::expected<void, Error> emit_text(std::string_view event,
                                         std::string_view payload) override {
        // Called before the mutex is taken, so the hook may itself call events(), which would
        // otherwise deadlock; it then sees the list without the current event. The mutex does not
        // guard on_emit, so set it before other threads emit.
        if (on_emit)
            on_emit(event);
        std::lock_guard lock(mutex_);
        // The views need only last for the call, so the event keeps its own copies.
        events_.push_back({std::string(event), std::string(payload)});
        return {};
    }

    // Returns a copy, so a test can walk it while other threads go on emitting.
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Runs inside emit_text before the event is recorded, on the emitting thread.
    std::function<void(std::string_view)> on_emit;

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// Tests stage a state or a failure through set_present and the fail_ methods, let the core call
// the hooks, then read back what was recorded. A failure once set stays for the object's life, as
// no method clears it.
class FakeShellHooks : public app::ShellHooks {
  public:
    bool autostart_present() override {
        std::lock_guard lock(mutex_);
        return present_;
    }

    std::expected<void, Error> set_launch_on_startup(bool enabled) override {
        std::lock_guard lock(mutex_);
        // Recorded before the failure checks, so a refused attempt is listed too. After
        // fail_enabling, a call with true adds true to the list, returns the error and leaves
        // present_ as it was; a call with false still works.
        autostart_calls_.push_back(enabled);
        if (enabled && enable_error_)
            return fail(*enable_error_);
        if (!enabled && disable_fails_)
            return fail("removal failed");
        present_ = enabled;
        return {};
    }

    void refresh_tray_language(std::string_view language) override {
        std::lock_guard lock(mutex_);
        tray_languages_.emplace_back(language);
    }

    std::expected<void, Error> show_notification(std::string_view title,
                                                 std::string_view body) override {
        std::lock_guard lock(mutex_);
        // As with autostart, a notification that then fails is still recorded.
        notifications_.emplace_back(std::string(title), std::string(body));
        if (notification_fails_)
            return fail("no notification service");
        return {};
    }

    // Puts the entry in place without adding to autostart_calls_, so the list holds only what the
    // code under test asked for.
    void set_present(bool present) {
        std::lock_guard lock(mutex_);
        present_ = present;
    }
    void fail_enabling(std::string text) {
        std::lock_guard lock(mutex_);
        enable_error_ = std::move(text);
    }
    void fail_disabling() {
        std::lock_guard lock(mutex_);
        disable_fails_ = true;
    }
    void fail_notifications() {
        std::lock_guard lock(mutex_);
        notification_fails_ = true;
    }
    std::vector<bool> autostart_calls() const {
        std::lock_guard lock(mutex_);
        return autostart_calls_;
    }
    std::vector<std::string> tray_languages() const {
        std::lock_guard lock(mutex_);
        return tray_languages_;
    }
    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

  private:
    mutable std::mutex mutex_;
    bool present_ = false;
    // Having a value is what makes enabling fail; the text is only the message, so an empty one
    // fails as well.
    std::optional<std::string> enable_error_;
    bool disable_fails_ = false;
    bool notification_fails_ = false;
    std::vector<bool> autostart_calls_;
    std::vector<std::string> tray_languages_;
    std::vector<std::pair<std::string, std::string>> notifications_;
};

// A computer without microphones.
class NoAudioHost : public audio::AudioHost {
  public:
    std::expected<std::vector<audio::InputDevice>, Error> input_devices() override {
        // Having no devices is a success with an empty list; an error comes only from asking for a
        // format or a stream.
        return std::vector<audio::InputDevice>{};
    }
    std::optional<audio::InputDevice> default_input_device() override { return std::nullopt; }
    std::expected<audio::InputFormat, Error> default_input_format(
        const audio::InputDevice&) override {
        return fail("no device");
    }
    std::expected<std::unique_ptr<audio::InputStream>, Error> open_input_stream(
        const audio::InputDevice&, const audio::InputFormat&, audio::DataCallback,
        audio::ErrorCallback) override {
        return fail("no device");
    }
};

}  // namespace kesa::test
