/*
 * Creates, copies, replaces and reads files with plain system calls, reporting failures as display
 * text built from errno. Writers open through open_regular_file_for_writing, or open_private_file
 * when only the owner may have access, except replace_file, which creates a fresh temporary file
 * itself. Each writer keeps the first error, still closes its descriptor, and removes the
 * incomplete file. An export runs in order: export_temp_path picks the name, check_export_names
 * vets both names, write_file_flushed fills the temporary file, and rename_into_place puts it
 * under the chosen name.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "util/audio_types.hpp"
#include "util/file_descriptor.hpp"
#include "util/seam.hpp"
#include "util/uuid.hpp"

namespace kesa {

std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string os_error_text(const std::error_code& ec) {
    // On Linux the values of both categories are errno numbers, so they get the same text as a
    // failed system call; other categories number their errors differently and supply their own
    // message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

namespace {

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // write may take fewer bytes than offered, so the next round continues after those already
        // written.
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

// Readers of the target see either the old content or the complete new one, because the bytes go
// to a temporary file in the same folder and rename swaps it in as one step. On failure the target
// keeps its old content.
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        unsigned mode) {
    auto tmp = target;
    tmp += ".tmp-" + new_uuid_v7();
    // O_EXCL makes the open fail if the name already exists, so the file written below is one this
    // call created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(os_error_text(errno));
    std::expected<void, Error> result;
    if (::fchmod(fd, mode) != 0) result = fail(os_error_text(errno));  // the umask took bits
    if (result) result = write_all(fd, bytes);
    // The data is flushed before the rename, so that the target's name does not come to stand for
    // content that has not reached the disk.
    if (result && ::fsync(fd) != 0) result = fail(os_error_text(errno));
    if (::close(fd) != 0 && result) result = fail(os_error_text(errno));
    if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = fail(os_error_text(errno));
    if (!result) ::unlink(tmp.c_str());
    return result;
}

// Unlike replace_file, this writes directly into the target: its old content is gone once it is
// opened, and a failed copy deletes it.
std::expected<void, Error> copy_file_flushed(const std::filesystem::path& source,
                                             const std::filesystem::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return fail(os_error_text(errno));
    // If the target cannot be opened, TRY returns here, before the unlink at the end, so a refused
    // target is not removed.
    UniqueFd out(TRY(open_private_file(target, O_TRUNC)));
    std::expected<void, Error> result;
    std::string buf(1 << 16, '\0');
    while (result) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno != EINTR)
                result = fail(os_error_text(errno));
            // This goes back to the loop condition: after EINTR the result is still good and the
            // read is repeated, after any other error the loop ends.
            continue;
        }
        if (n == 0)
            break;
        // A non-zero value from the seam is treated as the errno of a failed write, so it takes
        // the same clean-up path as a real one.
        if (int injected = seam::reach("file copy: write"); injected != 0)
            result = fail(os_error_text(injected));
        else
            result = write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (result && ::fsync(out.get()) != 0)
        result = fail(os_error_text(errno));
    // close reports what a delayed write could not do; that too is a failed copy.
    if (::close(out.release()) != 0 && result)
        result = fail(os_error_text(errno));
    if (!result)
        ::unlink(target.c_str());
    return result;
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(os_error_text(errno));
    return read_at_most(fd.get(), std::numeric_limits<size_t>::max());
}

// Walks the path from its first part down, creating what is missing. Only folders created here get
// the mode; existing ones keep their rights.
std::expected<void, Error> create_dirs(const std::filesystem::path& path, unsigned mode) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (current.empty() || current == current.root_path()) continue;
        if (::mkdir(current.c_str(), mode) == 0) {
            // mkdir's mode is filtered by the umask; the folder gets exactly the one asked for.
            if (::chmod(current.c_str(), mode) != 0) return fail(os_error_text(errno));
        } else if (errno != EEXIST) {
            return fail(os_error_text(errno));
        }
    }
    // EEXIST only says that the name is taken, perhaps by a regular file, so the full path is
    // checked at the end. stat follows links, so a link to a folder is accepted.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

// Takes all access from group and others and leaves the owner's bits alone: 0755 becomes 0700, and
// 0640 becomes 0600. A missing path counts as success.
std::expected<void, Error> make_private(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error_text(errno));
    }
    // A symbolic link is left alone because chmod would follow it and change whatever it points
    // to.
    if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return {};
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return fail(os_error_text(errno));
    return {};
}

// Makes base and every folder of sub private, including those that existed before, which
// create_dirs alone would leave as they were. sub must be relative, since appending an absolute
// path would replace base instead of extending it.
std::expected<void, Error> create_private_dirs(const std::filesystem::path& base,
                                               const std::filesystem::path& sub) {
    TRY_VOID(create_dirs(base, kPrivateDirMode));
    TRY_VOID(make_private(base));
    std::filesystem::path current = base;
    for (const auto& part : sub) {
        if (part.empty() || part == ".") continue;
        current /= part;
        if (::mkdir(current.c_str(), kPrivateDirMode) == 0) {
            if (::chmod(current.c_str(), kPrivateDirMode) != 0) return fail(os_error_text(errno));
            continue;
        }
        // An existing name must be a folder before its rights are narrowed; otherwise make_private
        // would change the mode of an unrelated file.
        if (errno != EEXIST) return fail(os_error_text(errno));
        struct stat st{};
        if (::stat(current.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
        TRY_VOID(make_private(current));
    }
    return {};
}

namespace {

std::string not_regular_file_text(const std::filesystem::path& path) {
    return path.string() + " is not a regular file";
}

}  // namespace

std::expected<int, OpenFileError> open_regular_file_for_writing(const std::filesystem::path& path,
                                                                int flags, unsigned mode) {
    // The flag in OpenFileError tells callers whether the path was refused for its kind (true) or
    // a system call failed (false).
    auto os_failure = [](int e) { return std::unexpected(OpenFileError{{os_error_text(e)}, false}); };
    auto not_regular = [&path] {
        return std::unexpected(OpenFileError{{not_regular_file_text(path)}, true});
    };
    // O_NONBLOCK: a FIFO fails at once with ENXIO, or opens when it has a reader, instead of
    // waiting for one for good; either way it is refused, as is anything but a regular file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags, mode));
    if (!fd.valid()) {
        // errno is saved before anything else runs that could overwrite it.
        const int e = errno;
        return e == ENXIO ? not_regular() : os_failure(e);
    }
    // The check is made on the open descriptor, so it concerns the very file that will be written,
    // even if the name is pointed elsewhere meanwhile.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return os_failure(errno);
    if (!S_ISREG(st.st_mode))
        return not_regular();
    // The writers expect blocking writes.
    if (int now = ::fcntl(fd.get(), F_GETFL);
        now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
        return os_failure(errno);
    // Ownership passes to the caller, who must close the descriptor; on the earlier returns
    // UniqueFd closes it.
    return fd.release();
}

std::expected<int, OpenFileError> open_private_file(const std::filesystem::path& path,
                                                    int extra_flags) {
    auto opened =
        open_regular_file_for_writing(path, O_CREAT | O_NOFOLLOW | extra_flags, kPrivateFileMode);
    if (!opened)
        return opened;
    // Takes ownership at once, so that the descriptor is closed if the rights cannot be set.
    UniqueFd fd(*opened);
    // Also narrows a file that an older version, or another umask, left wider.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0)
        return std::unexpected(OpenFileError{{os_error_text(errno)}, false});
    return fd.release();
}

// Looks at the name itself, without following a link. Regular files, folders, links and names that
// cannot be examined, missing ones included, all pass; a real problem with those shows up when the
// name is used.
std::expected<void, Error> refuse_special_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return fail(not_regular_file_text(path));
    return {};
}

namespace {

// A path object can hold a NUL, but a system call stops reading at it: "a\0b" would silently act
// on the file "a".
bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

}  // namespace

// The result lies in the target's own folder, which lets the later rename work within one file
// system. With the extension "part", "song.wav" gives "song.part" and ".hidden" gives
// ".hidden.part".
std::filesystem::path export_temp_path(const std::filesystem::path& target,
                                       std::string_view fixed_extension) {
    std::filesystem::path name = target.filename();
    const std::string& text = name.native();
    // These names have no file part to build on, so the target comes back unchanged.
    if (text.empty() || text == "." || text == "..")
        return target;
    std::string stem = text;
    // The extra 1 is the dot: "song.wav" has 8 characters, less 3 and 1 leaves the 4 of "song".
    if (auto ext = file_name_extension(text))
        stem.resize(text.size() - ext->size() - 1);
    std::filesystem::path out = target;
    out.replace_filename(stem + "." + std::string(fixed_extension));
    return out;
}

// Without sync, the data is handed to the system but not forced to disk. Private gives the file
// owner-only rights, while the other choice creates it with 0666 less the umask.
std::expected<void, Error> write_file_flushed(const std::filesystem::path& path,
                                              std::string_view bytes, bool sync,
                                              FileRights rights) {
    if (has_nul(path))
        return fail(std::string(kNulInPathText));
    // O_NOFOLLOW: a link planted at the temporary name is not written through.
    auto opened = rights == FileRights::Private
                      ? open_private_file(path, O_TRUNC)
                      : open_regular_file_for_writing(path, O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    // Nothing is unlinked here: whatever stands at the path could not be opened and is not this
    // call's partial file.
    if (!opened)
        return fail(std::move(opened.error().text));
    const int fd = *opened;
    std::expected<void, Error> result = write_all(fd, bytes);
    if (result && sync && ::fsync(fd) != 0)
        result = fail(os_error_text(errno));
    if (::close(fd) != 0 && result)
        result = fail(os_error_text(errno));
    if (!result)
        ::unlink(path.c_str());  // a partial file is of no use to anyone
    return result;
}

// Looks at both names without creating or changing anything, so it can run before an export is
// written.
std::expected<void, Error> check_export_names(const std::filesystem::path& temp,
                                              const std::filesystem::path& target) {
    if (has_nul(target))
        return {};  // refused where the name is used, with its own text
    for (const std::filesystem::path& name : {temp, target})
        TRY_VOID(refuse_special_file(name));
    return {};
}

// Consumes the temporary file in every case: it either becomes the target or is removed, so the
// caller has nothing left to clean up.
std::expected<void, Error> rename_into_place(const std::filesystem::path& temp,
                                             const std::filesystem::path& target) {
    if (has_nul(target))
        return fail(remove_temp_after_failed_rename(
            temp, std::make_error_code(std::errc::invalid_argument)));
    // A FIFO, device or socket the user chose is not replaced by the export.
    if (auto refused = refuse_special_file(target); !refused) {
        ::unlink(temp.c_str());
        return refused;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // The code is copied at once, because the unlink inside remove_temp_after_failed_rename
        // may change errno.
        const int e = errno;
        return fail(
            remove_temp_after_failed_rename(temp, std::error_code(e, std::generic_category())));
    }
    return {};
}

// Takes the rename's error as an argument and ignores the unlink's result, so the text names the
// failure that mattered.
std::string remove_temp_after_failed_rename(const std::filesystem::path& temp,
                                            const std::error_code& rename_error) {
    ::unlink(temp.c_str());
    return os_error_text(rename_error);
}

}  // namespace kesa
