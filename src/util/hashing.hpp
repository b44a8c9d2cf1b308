// SHA-256 as the program writes content hashes: 64 lower-case hexadecimal digits.
//
// Pure functions, safe from any thread. sha256_file_hex blocks while it reads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kesa {

std::string sha256_hex(std::string_view bytes);

// Reads the file in 64 KiB pieces; never holds it whole. The error is the operating system's
// description of the failed open or read.
std::expected<std::string, Error> sha256_file_hex(const std::filesystem::path& path);

// True for exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

}  // namespace kesa
