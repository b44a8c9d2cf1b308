// EventSink: where the native events for the page go (kesa:library-changed, kesa:sync-status,
// ...). The shell implements it over the web view, the test host over server-sent events.
//
// emit_text must be callable from any thread and must not block for long: the loops and the
// recorder call it from their own threads. A failure is returned, and every caller drops it.
#pragma once

#include <expected>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::app {

inline constexpr std::string_view kEventLibraryChanged = "kesa:library-changed";
inline constexpr std::string_view kEventSyncStatus = "kesa:sync-status";
inline constexpr std::string_view kEventSettingsChanged = "kesa:settings-changed";
inline constexpr std::string_view kEventReminderFired = "kesa:reminder-fired";
inline constexpr std::string_view kEventOpenQuickCapture = "kesa:open-quick-capture";
inline constexpr std::string_view kEventRecordingLevel = "kesa:recording-level";
inline constexpr std::string_view kEventRecordingLimitReached = "kesa:recording-limit-reached";

// Letters, digits, "-", "/", ":" and "_" only, and not empty.
bool is_valid_event_name(std::string_view name);

class EventSink {
  public:
    virtual ~EventSink() = default;

    // Delivers the event, its payload given as compact JSON text, to every listener.
    virtual std::expected<void, Error> emit_text(std::string_view event,
                                                 std::string_view payload_json) = 0;

    // Checks the name, writes the payload compactly (members in their stored order) and emits.
    std::expected<void, Error> emit(std::string_view event, const Json& payload);
};

// Drops every event; for a state built without a page.
class NullEventSink final : public EventSink {
  public:
    std::expected<void, Error> emit_text(std::string_view, std::string_view) override { return {}; }
};

}  // namespace kesa::app
