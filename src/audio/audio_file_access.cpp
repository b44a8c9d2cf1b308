/*
 * Turns a recording's relative path into a data URL after a chain of checks: the path's form, a
 * previewable type, a live row in the library unless it is a test recording, and last the file
 * itself. The database lock is taken and released inside is_known_audio_path, so no file is read
 * under it. Files are reached through a folder descriptor and one entry name. Their failures
 * travel as AudioFileFault until read_audio_data_url words them; delete_audio_file shares the
 * folder step but drops every failure.
 */
#include "audio/audio_file_access.hpp"

#include <botan/base64.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "store/attachments.hpp"
#include "util/audio_types.hpp"
#include "util/file_descriptor.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace kesa::audio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "audio/";

}  // namespace

bool is_audio_folder_path(std::string_view path) {
    return store::audio_folder_file_name(path).has_value();
}

namespace {

std::unexpected<AudioFileError> file_fault(AudioFileFault fault, std::string text = {}) {
    return std::unexpected(AudioFileError{fault, std::move(text)});
}

// The folder, by a handle that needs no right to read it, and the entry's name as one plain
// component: openat with it cannot leave the folder.
std::expected<UniqueFd, AudioFileError> open_folder(const fs::path& folder, std::string_view name) {
    // The name is later passed on as a C string, which ends at the first NUL, so a name with a NUL
    // inside would reach a different entry than the one checked. The explicit length 2 keeps that
    // NUL in the search set.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return file_fault(AudioFileFault::NotAFile);
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return file_fault(AudioFileFault::FolderUnavailable, os_error_text(errno));
    return dir;
}

store::DbResult<bool> exists_query(store::Connection& conn, const char* sql,
                                   std::string_view path) {
    // The SQL must be a SELECT EXISTS with the path as ?1: it gives one row holding 0 or 1, so the
    // value decides and not the presence of a row.
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, path);
    if (!TRY(stmt.step()))
        return false;
    return stmt.int64(0) != 0;
}

}  // namespace

std::expected<std::string, AudioFileError> read_audio_file(const fs::path& folder,
                                                           std::string_view name, uint64_t limit) {
    UniqueFd dir = TRY(open_folder(folder, name));
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused below.
    UniqueFd file(::openat(dir.get(), std::string(name).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // Copied at once, before another call can change errno. ELOOP is what O_NOFOLLOW gives
        // when the entry itself is a link, hence NotAFile and not Io.
        const int e = errno;
        if (e == ENOENT)
            return file_fault(AudioFileFault::Missing);
        if (e == ELOOP)
            return file_fault(AudioFileFault::NotAFile);
        return file_fault(AudioFileFault::Io, os_error_text(e));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return file_fault(AudioFileFault::Io, os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return file_fault(AudioFileFault::NotAFile);
    // Refuses a large file before any of it is loaded; the check after the read covers one that
    // grows in between.
    if (static_cast<uint64_t>(st.st_size) > limit)
        return file_fault(AudioFileFault::TooLarge);
    // One byte past the limit is enough to notice growth: with a limit of 100, up to 101 bytes are
    // read, 101 is refused below and 100 is accepted.
    auto bytes = read_at_most(file.get(), limit + 1);
    if (!bytes)
        return file_fault(AudioFileFault::Io, std::move(bytes.error().text));
    if (bytes->size() > limit)
        return file_fault(AudioFileFault::TooLarge);
    return std::move(*bytes);
}

void delete_audio_file(const fs::path& folder, std::string_view name, uint64_t limit) {
    auto dir = open_folder(folder, name);
    if (!dir)
        return;
    const std::string entry(name);
    // Unix has no removal by descriptor: the entry is judged by the name it is removed by, and
    // neither step follows a link or removes a folder.
    struct stat st {};
    if (::fstatat(dir->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
        return;
    (void)::unlinkat(dir->get(), entry.c_str(), 0);
}

std::optional<std::string_view> audio_mime_type(std::string_view file_name) {
    return previewable_audio_mime(file_name);
}

store::DbResult<bool> is_known_audio_path(store::Database& db, std::string_view relative_path) {
    // The guard spans both queries, so no other user of this lock can move a path between the two
    // tables halfway through.
    auto guard = db.lock();
    auto& conn = guard.conn();
    if (TRY(exists_query(conn,
                         "SELECT EXISTS(SELECT 1 FROM audio_attachments WHERE audio_path=?1 AND "
                         "deleted_at IS NULL)",
                         relative_path)))
        return true;
    return exists_query(
        conn, "SELECT EXISTS(SELECT 1 FROM notes WHERE audio_path=?1 AND deleted_at IS NULL)",
        relative_path);
}

std::expected<std::string, Error> read_audio_data_url(store::Database& db,
                                                      std::string_view relative_path) {
    // This must come before the prefix is cut off: substr throws on a path shorter than the
    // prefix. "audio/a.wav" passes and leaves "a.wav".
    if (!is_audio_folder_path(relative_path))
        return fail("Invalid audio path");
    const std::string_view name = relative_path.substr(kPrefix.size());
    auto mime = audio_mime_type(name);
    if (!mime)
        return fail("Unsupported audio file type");
    // A microphone test has no row to be found by, so the name alone admits it: "test-1.wav" skips
    // the lookup, while a "test-" name with another extension must be known like the rest.
    const bool test_recording = name.starts_with("test-") && audio_file_extension(name) == "wav";
    if (!test_recording) {
        auto known = is_known_audio_path(db, relative_path);
        if (!known)
            return fail(store::sql_error_message(known.error()));
        if (!*known)
            return fail("Unknown audio attachment");
    }
    auto bytes = read_audio_file(db.files_dir() / "audio", name, kPreviewLimitBytes);
    if (!bytes) {
        switch (bytes.error().fault) {
            case AudioFileFault::FolderUnavailable:
                return fail("Audio directory unavailable");
            case AudioFileFault::Missing:
                return fail("Audio file not downloaded yet");
            case AudioFileFault::NotAFile:
                return fail("Invalid audio path");
            case AudioFileFault::TooLarge:
                return fail("Audio file exceeds preview limit");
            case AudioFileFault::Io:
                // Leaves the switch for the return below, which passes on the system's own text.
                break;
        }
        return fail(std::move(bytes.error().text));
    }
    // The parts join without spaces: for audio/wav and the three bytes "abc" the result is
    // "data:audio/wav;base64,YWJj".
    std::string out = "data:";
    out.append(*mime);
    out.append(";base64,");
    out.append(
        Botan::base64_encode(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    return out;
}

}  // namespace kesa::audio
