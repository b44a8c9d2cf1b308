// Holding the library: one program at a time on a data folder.
//
// The session bus hands a second launch over to the first only within one session; a start in
// another session (a second login, a remote desktop) would write the same kesa.db beside it. The
// program therefore holds an exclusive advisory lock (flock) on the file "kesa.lock" in the data
// folder for its whole life. The kernel drops it when the process ends, however it ends, so a
// crash never leaves the library held; the descriptor is not inherited by programs we start.
//
// Taking the lock never waits. A LibraryLock is moved, never copied; it releases on destruction.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/file_descriptor.hpp"

namespace kesa::store {

inline constexpr std::string_view kLibraryLockFileName = "kesa.lock";

class LibraryLock {
  public:
    LibraryLock() = default;  // holds nothing
    explicit LibraryLock(UniqueFd fd) : fd_(std::move(fd)) {}
    bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

struct LibraryLockError {
    // True when another process holds the library.
    bool in_use = false;
    // True when the lock's name is taken by something that is not a regular file (a link, a
    // folder, a FIFO, a device or a socket): the library is not started until it is removed.
    bool not_a_file = false;
    // Neither set: no lock could be made at all (a missing or read-only folder, a file system
    // without locks).
    std::string text;
    // True when the lock file is there but may not be opened, nor given back to its owner (it
    // is another user's, or has another name): the library is not started until it is removed.
    bool not_opened = false;
};

// "The library in {data_dir} is in use by another Kesa".
std::string library_in_use_text(const std::filesystem::path& data_dir);

// "The lock file {lock path} of the library is not a regular file; remove it, then start Kesa
// again".
std::string lock_not_a_file_text(const std::filesystem::path& data_dir);

// "The lock file {lock path} of the library cannot be opened ({os error}); remove it, then start
// Kesa again".
std::string lock_not_opened_text(const std::filesystem::path& data_dir, int errno_value);

// Takes the library's lock in data_dir, creating the folder (0700) and the lock file (0600) when
// missing. A lock file that is there already is locked whoever owns it; it is narrowed to 0600
// only when it is this user's and has no other name (a hard link's other name may be outside
// the folder), and it is never written. A file of this user's that it may not read is given back
// its owner's rights (0600) and locked; one it may neither open nor give back is refused
// (not_opened).
std::expected<LibraryLock, LibraryLockError> lock_library(const std::filesystem::path& data_dir);

}  // namespace kesa::store
