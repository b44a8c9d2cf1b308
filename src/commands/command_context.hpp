// The command context: the folders, birthday people, upcoming events and notes that a command
// may refer to, sent as "context" with every command job. With the command's words at hand the
// candidates are ranked by how well their text matches them and the best survive the caps;
// without them only the upcoming events are ordered, by date.
//
// build_command_context takes the Database lock once per library read, never across them; it
// never fails (a failed read leaves its lists empty). The text helpers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/civil.hpp"
#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::commands {

inline constexpr size_t kContextFolderCap = 8;
inline constexpr size_t kContextPeopleCap = 24;
inline constexpr size_t kContextUpcomingCap = 24;
inline constexpr size_t kContextNoteCap = 24;

// Lower-cased (full mapping), "ё" as "е", split into runs of alphabetic and numeric characters,
// runs of fewer than 3 characters dropped.
std::vector<std::string> match_words(std::string_view text);
// The transcript's words without stop words and repeats, in order of first appearance.
std::vector<std::string> match_tokens(std::string_view transcript);
// 4 points per token equal to a word of the text, else 2 when a word and the token, both of 4 or
// more characters, begin one with the other; 0 without tokens.
uint32_t score_candidate_text(const std::vector<std::string>& tokens, std::string_view text);

// The context object, keys in ascending byte order (nlohmann's sorted object on writing).
Json build_command_context(store::Database& db, const std::optional<std::string>& transcript,
                           calendar::Date today);
// The same for today's date on the computer's clock.
Json command_context_today(store::Database& db, const std::string& transcript);

// Today's date in the operating system's local time.
calendar::Date local_today();

}  // namespace kesa::commands
