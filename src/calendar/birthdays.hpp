// Birthdays: the fixed birthdays folder id, the person key of a birthday's title and its display
// title in the interface language. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/uuid.hpp"

namespace kesa::calendar {

using kesa::birthdays_folder_id;

std::string birthday_person_key(std::string_view title);
// Russian for exactly "ru", English for every other code.
std::string birthday_display_title(std::string_view title, std::string_view language);
std::string strip_birthday_prefix(std::string_view text);
std::string strip_birthday_suffix(std::string_view text);
std::vector<std::string> genitive_name_words(std::string_view name);

}  // namespace kesa::calendar
