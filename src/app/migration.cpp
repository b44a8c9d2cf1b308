#include "app/migration.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "store/database.hpp"
#include "util/files.hpp"
#include "util/seam.hpp"

namespace kesa::app {

namespace fs = std::filesystem;

namespace {

// The suffix of the names a copy is written under until it is whole.
constexpr std::string_view kCopySuffix = ".migrating";

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path with_suffix(fs::path path, std::string_view suffix) {
    path += suffix;
    return path;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::expected<void, Error> rename_into_place(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int e = errno;
        remove_quietly(from);
        return fail(os_error_text(e));
    }
    return {};
}

// A file gets its name only once all of it is on disk: a kill leaves no file or a whole one.
std::expected<void, Error> copy_whole(const fs::path& source, const fs::path& target) {
    fs::path part = with_suffix(target, kCopySuffix);
    TRY_VOID(copy_file_flushed(source, part));
    return rename_into_place(part, target);
}

// The database error as the system words it where the system failed (a full disk).
Error checkpoint_error(store::Database::Guard& guard, const store::DbError& error) {
    int system = sqlite3_system_errno(guard.conn().raw());
    return Error{system != 0 ? os_error_text(system) : error.text};
}

// Writes what only the WAL holds into the database copy, so that the copy is the whole library
// in one file.
std::expected<void, Error> checkpoint_copy(const fs::path& db_copy) {
    auto db = store::Database::open_connection(db_copy, {});
    if (!db)
        return fail(db.error().text);
    auto guard = (*db)->lock();
    auto stmt = guard->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt)
        return std::unexpected(checkpoint_error(guard, stmt.error()));
    auto row = stmt->step();
    if (!row)
        return std::unexpected(checkpoint_error(guard, row.error()));
    if (!*row || stmt->int64(0) != 0)
        return fail("database is locked");
    return {};
}

// kesa.db and what its WAL holds, as one file named kesa.db last of all. The name of the step
// that failed is set with the error.
std::expected<void, Error> copy_database(const fs::path& roaming, const fs::path& local,
                                         std::string& failed) {
    const fs::path copy = local / (std::string("kesa.db") + std::string(kCopySuffix));
    const fs::path copy_wal = with_suffix(copy, "-wal");
    auto remove_copy = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) remove_quietly(with_suffix(copy, suffix));
    };
    // A WAL left by a killed attempt would be taken for the new copy's own.
    remove_copy();

    failed = "kesa.db";
    seam::reach("migration: copy kesa.db");
    auto done = copy_file_flushed(roaming / "kesa.db", copy);
    std::error_code ec;
    if (done && fs::is_regular_file(roaming / "kesa.db-wal", ec)) {
        failed = "kesa.db-wal";
        seam::reach("migration: copy kesa.db-wal");
        done = copy_file_flushed(roaming / "kesa.db-wal", copy_wal);
        if (done) {
            failed = "kesa.db";
            done = checkpoint_copy(copy);
            // Gone already when the database is in WAL mode; never to be taken for kesa.db's.
            remove_quietly(copy_wal);
            remove_quietly(with_suffix(copy, "-shm"));
        }
    }
    if (done) {
        // Side files without their database (from an older start) would be applied to it.
        remove_quietly(local / "kesa.db-wal");
        remove_quietly(local / "kesa.db-shm");
        seam::reach("migration: name kesa.db");
        done = rename_into_place(copy, local / "kesa.db");
    }
    if (!done)
        remove_copy();
    return done;
}

std::expected<void, Error> copy_tree(const fs::path& source, const fs::path& target,
                                     std::vector<fs::path>* created) {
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
            TRY_VOID(copy_tree(entry.path(), to, created));
            continue;
        }
        // Sockets, pipes and devices are not data; opening a pipe would block the start.
        if (!fs::is_regular_file(status))
            continue;
        if (exists_no_follow(to))
            continue;
        TRY_VOID(copy_whole(entry.path(), to));
        if (created)
            created->push_back(to);
    }
    if (ec)
        return fail(os_error_text(ec));
    return {};
}

}  // namespace

bool migrate_roaming_data(const fs::path& roaming, const fs::path& local, std::ostream& err) {
    if (auto made = create_private_dirs(local); !made) {
        err << "Kesa data migration: failed to create local dir: " << made.error().text << "\n";
        return false;
    }
    // What this attempt copied goes again when it fails: a full disk gets its room back, and
    // the next start copies anew.
    std::vector<fs::path> created;
    auto failed = [&](std::string_view name, const Error& error) {
        err << "Kesa data migration: failed copying " << name << ": " << error.text << "\n";
        for (const fs::path& path : created) remove_quietly(path);
        return false;
    };

    std::error_code ec;
    if (fs::is_directory(roaming / "files", ec)) {
        seam::reach("migration: copy files/");
        if (auto copied = copy_tree(roaming / "files", local / "files", &created); !copied)
            return failed("files/", copied.error());
    }
    const fs::path key = local / "device-p256.key";
    if (fs::is_regular_file(roaming / "device-p256.key", ec) && !exists_no_follow(key)) {
        if (auto copied = copy_whole(roaming / "device-p256.key", key); !copied)
            return failed("device-p256.key", copied.error());
        created.push_back(key);
    }
    if (fs::is_regular_file(roaming / "kesa.db", ec) && !exists_no_follow(local / "kesa.db")) {
        std::string step;
        if (auto copied = copy_database(roaming, local, step); !copied)
            return failed(step, copied.error());
    }
    return true;
}

std::expected<void, Error> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    return copy_tree(source, target, nullptr);
}

}  // namespace kesa::app
