// Hands a URL to the system's default handler (the desktop's URI launcher). The scope check is
// the caller's (config::PagePermissions::check_url).
#pragma once

#include <expected>
#include <string>

#include "util/error.hpp"

namespace kesa::platform {

std::expected<void, Error> open_url_with_system(const std::string& url);

}  // namespace kesa::platform
