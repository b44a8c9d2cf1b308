// File helpers: replacing a file through a temporary name beside it (the data folder's files, and
// the exports to a name the user chose), private folders and files, and the display text of an
// operating-system error as Linux gives it ("No such file or directory (os error 2)").
//
// Everything the program keeps for the user (the data folder and all below it, the key files)
// is private to them: folders 0700, files 0600, whatever the umask. The helpers below give
// those rights by default, so code that adds a file goes through them and needs no rights of
// its own: create_private_dirs for its folder, open_private_file or replace_file for the file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace kesa {

// "<strerror text> (os error N)".
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Writes bytes to a temporary file beside target (exactly the mode given, whatever the umask),
// flushes it to disk and renames it over target. On failure the target is untouched and the
// temporary file is removed. The error text is os_error_text of the failing step.
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        unsigned mode = kPrivateFileMode);

// Copies the bytes of the file at source (links followed) into target, created or truncated
// 0600 without following a link there, and flushes them to disk. On failure target is removed
// and the error is os_error_text of the failing step (a full disk: "No space left on device (os
// error 28)").
std::expected<void, Error> copy_file_flushed(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// Reads a whole file.
std::expected<std::string, Error> read_file(const std::filesystem::path& path);

// Creates a folder and its parents; the folders it creates get exactly the given mode.
// Folders that exist already keep their rights.
std::expected<void, Error> create_dirs(const std::filesystem::path& path,
                                       unsigned mode = kPrivateDirMode);

// Makes base and every folder of sub inside it (base/a, base/a/b, ...) private: missing ones are
// created 0700 (missing parents of base too), existing ones that grant anything to group or
// others are narrowed to their owner's part. Folders above base are never changed.
std::expected<void, Error> create_private_dirs(const std::filesystem::path& base,
                                               const std::filesystem::path& sub = {});

// A failed open_private_file; not_regular_file marks the refusal of a FIFO, a device or a
// socket, whose text is "<path> is not a regular file".
struct OpenFileError : Error {
    bool not_regular_file = false;
};

// Opens a regular file for writing (O_WRONLY | O_CLOEXEC plus flags, such as O_CREAT, O_TRUNC or
// O_NOFOLLOW; mode for a file it creates, under the umask). The caller closes the descriptor.
// Never waits: a FIFO, a device or a socket at path is refused (not_regular_file); any other
// failure has os_error_text of the failing step.
std::expected<int, OpenFileError> open_regular_file_for_writing(const std::filesystem::path& path,
                                                                int flags, unsigned mode);

// open_regular_file_for_writing with O_CREAT | O_NOFOLLOW plus extra_flags (such as O_TRUNC or
// O_EXCL), the file created or narrowed to 0600.
std::expected<int, OpenFileError> open_private_file(const std::filesystem::path& path,
                                                    int extra_flags);

// Refuses a FIFO, a device or a socket at path (not followed if a link) with "<path> is not a
// regular file", before a file is written or renamed there; anything else, or nothing, passes.
std::expected<void, Error> refuse_special_file(const std::filesystem::path& path);

// The text of an open, read or write refused for a path holding a NUL byte.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// An export's temporary name: the target with its extension replaced by fixed_extension
// ("kesa.tmp", "zip.tmp"); a file name without an extension gets "." and the fixed text appended.
std::filesystem::path export_temp_path(const std::filesystem::path& target,
                                       std::string_view fixed_extension);

// Who may read a written file: the rights the user's umask gives (a file the user asked for,
// wherever they chose), or the user alone (a file in the data folder).
enum class FileRights { UserChosen, Private };

// Writes bytes to path (created or truncated, never through a link), flushed to disk when
// asked. The error is os_error_text of the failing step; a file that was opened and then failed
// is removed.
std::expected<void, Error> write_file_flushed(const std::filesystem::path& path,
                                              std::string_view bytes, bool sync = true,
                                              FileRights rights = FileRights::UserChosen);

// An export's temporary and final names, checked before any work: a FIFO, a device or a socket
// at either is refused with "<path> is not a regular file" (the writes and the rename check
// again, so nothing found there later is waited on or replaced either). A link at either is no
// refusal: the write does not follow it and the rename replaces it.
std::expected<void, Error> check_export_names(const std::filesystem::path& temp,
                                              const std::filesystem::path& target);

// Renames temp over target; on failure removes temp and answers the rename's text. A FIFO, a
// device or a socket at target is refused as by check_export_names.
std::expected<void, Error> rename_into_place(const std::filesystem::path& temp,
                                             const std::filesystem::path& target);

// Deletes the temporary file (a failure of that is ignored) and answers the rename's text.
std::string remove_temp_after_failed_rename(const std::filesystem::path& temp,
                                            const std::error_code& rename_error);

// Takes every right of group and others from an existing file or folder; a missing path or a
// link (whose target may be anyone's) is left alone.
std::expected<void, Error> make_private(const std::filesystem::path& path);

}  // namespace kesa
