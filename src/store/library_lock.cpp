#include "store/library_lock.hpp"

#include <sys/file.h>

#include <cerrno>

#include "util/files.hpp"

namespace kesa::store {

std::string library_in_use_text(const std::filesystem::path& data_dir) {
    return "The library in " + data_dir.string() + " is in use by another Kesa";
}

std::expected<LibraryLock, LibraryLockError> lock_library(const std::filesystem::path& data_dir) {
    // The folder is made private here as the library's open makes it a moment later.
    (void)create_private_dirs(data_dir);
    auto opened = open_private_file(data_dir / kLibraryLockFileName, 0);
    if (!opened)
        return std::unexpected(LibraryLockError{false, opened.error().text});
    UniqueFd fd(*opened);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(LibraryLockError{true, library_in_use_text(data_dir)});
        return std::unexpected(LibraryLockError{false, os_error_text(errno)});
    }
    return LibraryLock(std::move(fd));
}

}  // namespace kesa::store
