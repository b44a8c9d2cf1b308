/*
 * Finds base folders by trying the environment first and then falling back, accepting a candidate
 * only when it begins with '/'. An empty variable fails that test and counts as unset.
 * xdg_base_dir asks home_dir only when its own variable gives nothing.
 */
#include "util/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kesa {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> xdg_base_dir(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return fs::path(value);
    std::optional<fs::path> home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / fallback;
}

}  // namespace kesa
