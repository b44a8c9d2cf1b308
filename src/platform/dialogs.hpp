// Native dialogs for the page: message boxes (alert and confirm) and the open-file and
// save-file choosers. All run without a nested main loop and report through a callback on the
// main thread; call them on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace kesa::platform {

enum class MessageKind { Info, Warning, Error, Confirm };

// "confirm" -> Confirm, "warning", "error"; anything else Info.
MessageKind message_kind_from_text(const std::string& text);

// done(true) for OK; an information box answers true when closed.
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                         MessageKind kind, std::function<void(bool)> done);

// options: {title?, defaultPath?, filters?: [{name, extensions: [..]}], multiple?, directory?}.
// done gets the chosen path (for multiple, the first), or nothing when cancelled.
void show_file_dialog(GtkWindow* parent, bool save, const Json& options,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace kesa::platform
