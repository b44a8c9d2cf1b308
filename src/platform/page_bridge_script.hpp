// The page's bridge object, injected as a user script at document start into the top frame of
// the application's own pages: window.__KESA__ with invoke (the program's commands), listen
// (native events), the file and message dialogs, the URL opener and a generic call of the
// shell's own operations; it also routes window.alert / window.confirm to native dialogs and
// hands external links to the URL opener.
//
// Messages go to the script message handler kMessageHandler as JSON text
//   {"token": T, "kind": "invoke" | "op", "name": N, "args": {...}}
// and are answered with JSON text {"ok": true, "value": V} or {"ok": false, "error": "text"};
// a failure rejects the page's promise with the plain error text. Events arrive through
// kDeliverFunction(name, payloadJsonText).
#pragma once

#include <string>
#include <string_view>

namespace kesa::platform {

inline constexpr std::string_view kMessageHandler = "kesa";
inline constexpr std::string_view kDeliverFunction = "__KESA_DELIVER__";

// The script with the per-run token that the shell checks on every message. The token keeps
// frames that did not get the script (other origins, sandboxed frames) from calling the shell.
std::string page_bridge_script(std::string_view token);

// The JavaScript that delivers one event to the page's listeners.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace kesa::platform
