#include "app/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "app/migration.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/user_dirs.hpp"

namespace kesa::app {

namespace fs = std::filesystem;

namespace {

// The data folder is the user's alone from the first start (or narrowed when an older start
// left it wider).
void create_ignoring_errors(const fs::path& dir) { (void)create_private_dirs(dir); }

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A folder this user alone controls: a real folder (not a link), owned by us, not writable by
// others.
bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

}  // namespace

DataFolderEnv current_data_folder_env() {
    DataFolderEnv env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        env.executable = exe;
    env.local_app_data = xdg_base_dir("XDG_DATA_HOME", ".local/share");
    env.roaming_app_data = xdg_base_dir("XDG_CONFIG_HOME", ".config");
    env.temp_dir = fs::temp_directory_path(ec);
    if (ec)
        env.temp_dir = "/tmp";
    return env;
}

bool is_portable_mode(const std::optional<fs::path>& executable) {
    if (!executable)
        return false;
    if (executable->has_parent_path() &&
        exists_no_follow(executable->parent_path() / "portable.flag"))
        return true;
    std::string name = executable->filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name))
        return false;
    return unicode::to_lower(name).find("portable") != std::string::npos;
}

fs::path fallback_data_dir(const fs::path& temp_dir) {
    fs::path dir = temp_dir / "kesa-desktop";
    std::error_code ec;
    fs::create_directories(temp_dir, ec);  // a shared folder: never narrowed
    if (::mkdir(dir.c_str(), 0700) == 0 || is_private_dir(dir))
        return dir;
    // Someone else's folder or a link in a shared temp folder: never use it.
    std::string pattern = (temp_dir / "kesa-desktop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr)
        return fs::path(pattern);
    return pattern;
}

fs::path resolve_data_dir(bool portable, const DataFolderEnv& env, std::ostream& err) {
    if (portable && env.executable && env.executable->has_parent_path()) {
        fs::path dir = env.executable->parent_path() / "KesaData";
        create_ignoring_errors(dir);
        return dir;
    }
    if (!env.local_app_data || !env.roaming_app_data)
        return fallback_data_dir(env.temp_dir);

    fs::path local = *env.local_app_data / "Kesa" / "Kesa" / "data";
    fs::path roaming = *env.roaming_app_data / "Kesa" / "Kesa" / "data";
    // After a failed copy the older library is used as it is; the next start tries again.
    if (roaming != local && !exists_no_follow(local / "kesa.db") &&
        exists_no_follow(roaming / "kesa.db") && !migrate_roaming_data(roaming, local, err))
        return roaming;
    create_ignoring_errors(local);
    return local;
}

}  // namespace kesa::app
