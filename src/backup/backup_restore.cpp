#include "backup/backup_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "backup/backup_cipher.hpp"
#include "backup/backup_helpers.hpp"
#include "backup/backup_snapshot.hpp"
#include "util/error.hpp"
#include "util/file_descriptor.hpp"
#include "util/files.hpp"
#include "util/seam.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryJson = "library.json";
constexpr std::string_view kStagingPrefix = ".restore-stage-";
constexpr std::string_view kInvalidEntry = "Invalid entry path in backup archive";

// Reads at most max_bytes of the file: a longer file is refused by the container's own size
// check just as the whole file would be, without holding it in memory. The open never waits (a
// FIFO without a writer would hold the task for good) and only a regular file is read. A file
// that does not begin with the container's header is answered with those first bytes alone,
// which the container refuses as no backup, so a large file of anything else is not read.
std::expected<std::string, std::string> read_file_capped(const fs::path& path, size_t max_bytes) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::string(kNulInPathText));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::unexpected(io_error_text_errno(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(io_error_text_errno(errno));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(io_error_text_errno(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(path.string() + " is not a regular file");
    if (int flags = ::fcntl(fd.get(), F_GETFL);
        flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(io_error_text_errno(errno));
    char header[kBackupMagic.size()];
    ssize_t n;
    do
        n = ::pread(fd.get(), header, sizeof header, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::unexpected(io_error_text_errno(errno));
    if (std::string_view(header, static_cast<size_t>(n)) != kBackupMagic)
        return std::string(header, static_cast<size_t>(n));
    auto out = read_at_most(fd.get(), max_bytes);
    if (!out)
        return std::unexpected(std::move(out.error().text));
    return std::move(*out);
}

void remove_dir_quietly(const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// The restore's last step for one file: into place, replacing what is there.
void move_staged_file(const StagedAudioFile& file) {
    std::error_code ec;
    (void)create_dirs(file.final.parent_path());
    fs::rename(file.staged, file.final, ec);
    if (ec)
        copy_after_failed_rename(file.staged, file.final);
}

// Every audio path that a memo or an older note's own audio names, deleted rows included (a
// restore brings their audio too).
store::DbResult<std::unordered_set<std::string>> audio_paths_named_by_rows(store::Database& db) {
    auto guard = db.lock();
    auto stmt = TRY(guard->prepare(
        "SELECT audio_path FROM audio_attachments UNION SELECT audio_path FROM notes WHERE "
        "audio_path IS NOT NULL"));
    std::unordered_set<std::string> out;
    while (TRY(stmt.step())) out.insert(stmt.text(0));
    return out;
}

MemoTranscripts memo_transcripts_of(const BackupSnapshot& snapshot) {
    MemoTranscripts out;
    for (const Json& record : snapshot.commands) {
        const Json* mode = find_member(record, "mode");
        const Json* attachment = find_member(record, "attachmentId");
        const Json* transcript = find_member(record, "transcript");
        if (!mode || !mode->is_string() || *mode != "MEMO" || !attachment ||
            !attachment->is_string() || !transcript || !transcript->is_string())
            continue;
        std::string_view trimmed =
            unicode::trim_white_space(transcript->get_ref<const std::string&>());
        if (trimmed.empty())
            continue;
        out[attachment->get<std::string>()] = std::string(trimmed);
    }
    return out;
}

}  // namespace

store::DbResult<bool> library_is_empty(store::Database& db) {
    auto guard = db.lock();
    auto stmt = TRY(guard->prepare(
        "SELECT (SELECT COUNT(*) FROM folders)+(SELECT COUNT(*) FROM notes)+(SELECT COUNT(*) "
        "FROM events)"));
    if (!TRY(stmt.step()))
        return store::db_failure("Query returned no rows");
    return stmt.int64(0) == 0;
}

std::expected<AudioEntries, std::string> read_backup_audio_entries(ZipReader& zip,
                                                                   uint64_t metadata_bytes) {
    AudioEntries entries;
    uint64_t total = metadata_bytes;
    for (uint64_t index = 0; index < zip.entry_count(); ++index) {
        auto info = zip.entry_at(index);
        if (!info)
            return std::unexpected(zip_error_text(info.error()));
        if (info->name == kLibraryJson)
            continue;
        // Links and other special files are refused like bad names: nothing from the archive
        // may become anything but a plain file inside the audio folder.
        if (!is_valid_backup_audio_entry(info->name) || info->is_special_unix_file())
            return std::unexpected(std::string(kInvalidEntry));
        auto bytes = zip.read_entry(kMaxAudioEntryBytes + 1);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (bytes->size() > kMaxAudioEntryBytes)
            return std::unexpected(std::string("Backup audio entry exceeds size limit"));
        uint64_t size = bytes->size();
        total = total > std::numeric_limits<uint64_t>::max() - size
                    ? std::numeric_limits<uint64_t>::max()
                    : total + size;
        if (total > kMaxTotalUncompressedBytes)
            return std::unexpected(std::string("Backup exceeds total uncompressed limit"));
        entries[info->name] = std::move(*bytes);
    }
    return entries;
}

std::expected<std::vector<StagedAudioFile>, std::string> stage_restored_audio(
    const AudioEntries& audio_entries, const fs::path& staging_dir, const fs::path& files_dir) {
    std::vector<StagedAudioFile> staged;
    for (const auto& [name, bytes] : audio_entries) {
        StagedAudioFile file{staging_dir / name, files_dir / name};
        if (auto made = create_dirs(file.staged.parent_path()); !made) {
            remove_dir_quietly(staging_dir);
            return std::unexpected(made.error().text);
        }
        if (auto written = write_file_flushed(file.staged, bytes, false, FileRights::Private);
            !written) {
            remove_dir_quietly(staging_dir);
            return std::unexpected(std::move(written.error().text));
        }
        staged.push_back(std::move(file));
    }
    return staged;
}

void copy_after_failed_rename(const fs::path& staged, const fs::path& final) {
    std::error_code ec;
    // Never write through a link that stands at the final name.
    if (fs::is_symlink(fs::symlink_status(final, ec)))
        fs::remove(final, ec);
    fs::copy_file(staged, final, fs::copy_options::overwrite_existing, ec);
}

std::expected<BackupContents, std::string> read_backup_archive(std::string_view archive) {
    auto zip = ZipReader::open(archive);
    if (!zip)
        return std::unexpected(zip_error_text(zip.error()));
    if (zip->entry_count() > kMaxBackupEntries)
        return std::unexpected(std::string("Backup archive exceeds entry limit"));

    auto metadata = zip->find_entry(kLibraryJson);
    if (!metadata)
        return std::unexpected(missing_library_json_error());
    if (metadata->uncompressed_size > kMaxMetadataBytes)
        return std::unexpected(std::string("Backup metadata exceeds size limit"));
    auto json = zip->read_entry(kMaxMetadataBytes + 1);
    if (!json)
        return std::unexpected(json.error());
    if (json->size() > kMaxMetadataBytes)
        return std::unexpected(std::string("Backup metadata exceeds size limit"));
    if (!unicode::is_valid_utf8(*json))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));

    auto snapshot = parse_backup_snapshot(*json);
    if (!snapshot)
        return std::unexpected(json_error_text(snapshot.error()));
    if (snapshot->version < kOldestBackupSnapshotVersion ||
        snapshot->version > kBackupSnapshotVersion)
        return std::unexpected(std::string("Unsupported backup snapshot version"));

    auto audio_entries = read_backup_audio_entries(*zip, json->size());
    if (!audio_entries)
        return std::unexpected(audio_entries.error());
    MemoTranscripts transcripts = memo_transcripts_of(*snapshot);
    return BackupContents{std::move(*snapshot), std::move(*audio_entries), std::move(transcripts)};
}

std::expected<uint64_t, std::string> restore_encrypted_backup(store::Database& db,
                                                              const fs::path& path,
                                                              std::string_view passphrase) {
    auto empty = library_is_empty(db);
    if (!empty)
        return std::unexpected(store::sql_error_message(empty.error()));
    if (!*empty)
        return std::unexpected(std::string("Restore requires an empty library"));

    auto container = read_file_capped(path, kMaxBackupContainerBytes + 1);
    if (!container)
        return std::unexpected(container.error());
    auto archive = decrypt_backup_container(*container, passphrase);
    if (!archive)
        return std::unexpected(crypto_error_text(archive.error()));
    container->clear();
    container->shrink_to_fit();

    auto contents = read_backup_archive(*archive);
    if (!contents)
        return std::unexpected(contents.error());
    archive->clear();
    archive->shrink_to_fit();

    const fs::path& files_dir = db.files_dir();
    fs::path staging_dir = files_dir / (std::string(kStagingPrefix) + new_uuid_v7());
    auto staged = stage_restored_audio(contents->audio_entries, staging_dir, files_dir);
    if (!staged)
        return std::unexpected(staged.error());
    seam::reach("restore: staged");

    uint64_t count = 0;
    if (auto written = restore_snapshot_locked(db, contents->snapshot, contents->audio_entries,
                                               contents->memo_transcripts, count);
        !written) {
        remove_dir_quietly(staging_dir);
        return std::unexpected(store::sql_error_message(written.error()));
    }
    seam::reach("restore: committed");

    for (const StagedAudioFile& file : *staged) {
        move_staged_file(file);
        seam::reach("restore: moved");
    }
    remove_dir_quietly(staging_dir);
    return count;
}

void finish_interrupted_restores(store::Database& db) {
    const fs::path& files_dir = db.files_dir();
    std::vector<fs::path> staging_dirs;
    std::error_code ec;
    for (fs::directory_iterator it(files_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code status_ec;
        if (it->path().filename().string().starts_with(kStagingPrefix) &&
            fs::is_directory(it->symlink_status(status_ec)))
            staging_dirs.push_back(it->path());
    }
    if (staging_dirs.empty())
        return;
    // Oldest first (the ids are time-ordered), so the newest restore's bytes are the ones kept.
    std::sort(staging_dirs.begin(), staging_dirs.end());

    // Unreadable rows: the folders stay for a later start rather than lose a restore's audio.
    auto named = audio_paths_named_by_rows(db);
    if (!named)
        return;
    for (const fs::path& staging_dir : staging_dirs) {
        // Only a real folder is read: a link there would bring files from anywhere into the
        // library and remove them where they were. Its staged files are judged the same way.
        const fs::path audio_dir = staging_dir / "audio";
        std::error_code audio_ec;
        const bool audio_is_dir = fs::is_directory(fs::symlink_status(audio_dir, audio_ec));
        for (fs::directory_iterator it = audio_is_dir ? fs::directory_iterator(audio_dir, ec)
                                                      : fs::directory_iterator();
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string entry = "audio/" + it->path().filename().string();
            std::error_code status_ec;
            if (named->contains(entry) && is_valid_backup_audio_entry(entry) &&
                fs::is_regular_file(it->symlink_status(status_ec)))
                move_staged_file({it->path(), files_dir / entry});
        }
        // A folder whose audio could not be read through stays for a later start (one without
        // audio has nothing to move).
        const bool read_through = !ec || ec == std::errc::no_such_file_or_directory;
        ec.clear();
        if (read_through)
            remove_dir_quietly(staging_dir);
    }
}

}  // namespace kesa::backup
