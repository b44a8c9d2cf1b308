// The user's home and the XDG base folders, as the XDG Base Directory rules give them: a
// variable that holds a relative path is ignored as if unset, so a folder never moves with the
// current folder of the process.
//
// The environment is read at each call.
#pragma once

#include <filesystem>
#include <optional>

namespace kesa {

// $HOME when it is absolute, else the home folder of the user's account entry; nothing
// without either.
std::optional<std::filesystem::path> home_dir();

// The variable when it holds an absolute path, else the home folder joined with fallback (such
// as ".config"); nothing without either.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* fallback);

}  // namespace kesa
