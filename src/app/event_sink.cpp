/*
 * Checks an event's name and writes its payload as text before the sink's own emit_text sees
 * either.
 */
#include "app/event_sink.hpp"

#include <fmt/format.h>

namespace kesa::app {

bool is_valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        // ASCII only, whatever the locale: kesa:sync-status passes, a name with a space or a dot
        // does not.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::expected<void, Error> EventSink::emit(std::string_view event, const Json& payload) {
    if (!is_valid_event_name(event)) {
        return fail(fmt::format("invalid event name `{}`", event));
    }
    return emit_text(event, to_json_text(payload));
}

}  // namespace kesa::app
