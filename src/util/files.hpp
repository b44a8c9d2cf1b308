// File helpers: replacing a file through a temporary name beside it, and the display text of
// an operating-system error as Linux gives it ("No such file or directory (os error 2)").
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace kesa {

// "<strerror text> (os error N)".
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// Writes bytes to a temporary file beside target (mode given), flushes it to disk and renames
// it over target. On failure the target is untouched and the temporary file is removed.
// The error text is os_error_text of the failing step.
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        unsigned mode = 0644);

// Reads a whole file.
std::expected<std::string, Error> read_file(const std::filesystem::path& path);

// Creates a folder and its parents; the folders it creates get the given mode.
std::expected<void, Error> create_dirs(const std::filesystem::path& path, unsigned mode = 0700);

}  // namespace kesa
