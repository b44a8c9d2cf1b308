#include "store/library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/files.hpp"
#include "util/seam.hpp"

namespace kesa::store {

std::string library_in_use_text(const std::filesystem::path& data_dir) {
    return "The library in " + data_dir.string() + " is in use by another Kesa";
}

std::string lock_not_a_file_text(const std::filesystem::path& data_dir) {
    return "The lock file " + (data_dir / kLibraryLockFileName).string() +
           " of the library is not a regular file; remove it, then start Kesa again";
}

std::string lock_not_opened_text(const std::filesystem::path& data_dir, int errno_value) {
    return "The lock file " + (data_dir / kLibraryLockFileName).string() +
           " of the library cannot be opened (" + os_error_text(errno_value) +
           "); remove it, then start Kesa again";
}

namespace {

// A lock file we may not read: flock works as well on a descriptor open for writing, and a file
// that is wholly ours (the folder is) gets its owner's rights back. Its inode stays the same, so
// a program holding it still keeps this one out; a file put in its place could be held by a
// program that opened the old one, which is why it is never replaced. Sets errno on failure.
UniqueFd open_unreadable_lock_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() || errno != EACCES)
        return fd;
    UniqueFd named(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!named.valid() || ::fstat(named.get(), &st) != 0) {
        errno = EACCES;
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
        return UniqueFd();
    }
    // The descriptor's own name reaches this very inode, wherever the path now leads.
    const std::string self = "/proc/self/fd/" + std::to_string(named.get());
    if (st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        ::chmod(self.c_str(), kPrivateFileMode) != 0) {
        errno = EACCES;
        return UniqueFd();
    }
    return UniqueFd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

std::expected<LibraryLock, LibraryLockError> lock_library(const std::filesystem::path& data_dir) {
    // The folder is made private here as the library's open makes it a moment later.
    (void)create_private_dirs(data_dir);
    const std::filesystem::path path = data_dir / kLibraryLockFileName;
    auto not_a_file = [&] {
        return std::unexpected(LibraryLockError{false, true, lock_not_a_file_text(data_dir)});
    };
    auto unavailable = [](int e) {
        return std::unexpected(LibraryLockError{false, false, os_error_text(e)});
    };
    struct stat st{};
    // flock needs no write access, so a file of another owner that we may only read is locked
    // too. O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO from holding the start.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       kPrivateFileMode));
    if (!fd.valid() && errno == EACCES && ::lstat(path.c_str(), &st) == 0) {
        fd = open_unreadable_lock_file(path);
        // The file is there and could be locked: starting beside another program on the
        // library would be worse than not starting.
        if (!fd.valid() && errno == EACCES)
            return std::unexpected(
                LibraryLockError{false, false, lock_not_opened_text(data_dir, EACCES), true});
    }
    if (!fd.valid()) {
        const int e = errno;
        if (e == ELOOP || e == EISDIR || e == ENXIO)
            return not_a_file();
        return unavailable(e);
    }
    if (::fstat(fd.get(), &st) != 0)
        return unavailable(errno);
    if (!S_ISREG(st.st_mode))
        return not_a_file();
    // Also narrows a file that an older version, or another umask, left wider. Its mode does not
    // decide the lock, so a failure changes nothing.
    if (st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 07777) != kPrivateFileMode)
        (void)::fchmod(fd.get(), kPrivateFileMode);
    for (;;) {
        int e = seam::reach("library lock: flock");
        if (e == 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (e == 0)
            e = errno;
        if (e == EINTR)
            continue;
        if (e == EWOULDBLOCK)
            return std::unexpected(LibraryLockError{true, false, library_in_use_text(data_dir)});
        return unavailable(e);
    }
    return LibraryLock(std::move(fd));
}

}  // namespace kesa::store
