#include "app/migration.hpp"

#include <array>
#include <system_error>

#include "util/files.hpp"

namespace kesa::app {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void migrate_roaming_data(const fs::path& roaming, const fs::path& local, std::ostream& err) {
    if (auto made = create_private_dirs(local); !made) {
        err << "Kesa data migration: failed to create local dir: " << made.error().text << "\n";
        return;
    }
    std::error_code ec;
    constexpr std::array names = {"kesa.db", "kesa.db-wal", "kesa.db-shm", "device-p256.key"};
    for (const char* name : names) {
        fs::path source = roaming / name;
        fs::path target = local / name;
        if (!fs::is_regular_file(source, ec) || exists_no_follow(target))
            continue;
        fs::copy_file(source, target, fs::copy_options::none, ec);
        if (ec) {
            err << "Kesa data migration: failed copying " << name << ": " << os_error_text(ec)
                << "\n";
            return;
        }
        (void)make_private(target);  // the copy took the older file's rights
    }
    if (fs::is_directory(roaming / "files", ec)) {
        if (auto copied = copy_dir_recursive(roaming / "files", local / "files"); !copied)
            err << "Kesa data migration: failed copying files/: " << copied.error().text << "\n";
    }
}

std::expected<void, Error> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    TRY_VOID(create_private_dirs(target));
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec)
        return fail(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return fail(os_error_text(ec));
        const fs::directory_entry& entry = *it;
        fs::path to = target / entry.path().filename();
        fs::file_status status = entry.symlink_status(ec);
        if (ec)
            return fail(os_error_text(ec));
        if (fs::is_symlink(status))
            continue;
        if (fs::is_directory(status)) {
            TRY_VOID(copy_dir_recursive(entry.path(), to));
            continue;
        }
        // Sockets, pipes and devices are not data; opening a pipe would block the start.
        if (!fs::is_regular_file(status))
            continue;
        if (exists_no_follow(to))
            continue;
        fs::copy_file(entry.path(), to, fs::copy_options::none, ec);
        if (ec)
            return fail(os_error_text(ec));
        (void)make_private(to);
    }
    if (ec)
        return fail(os_error_text(ec));
    return {};
}

}  // namespace kesa::app
