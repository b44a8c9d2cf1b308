// The computer's IANA time zone name, as the page's get_local_timezone asks for it.
// Thread-safe.
#pragma once

#include <string>

namespace kesa::app {

// ICU's host zone detection (TZ, /etc/localtime); "UTC" when it finds no IANA name.
std::string local_timezone_name();

}  // namespace kesa::app
