/*
 * Gives SHA-256 hashes of audio files through a cache shared on the engine, and fetches audio
 * files that rows name but the disk lacks. The cache is keyed by path and guarded by
 * file_hash_mutex; an entry counts only while the stamp taken from the file equals the stored one.
 * The download reads its rows first, then handles them one by one without the Database lock, and
 * tells the engine about the changed notes once at the end.
 */
#include "sync/audio_files.hpp"

#include <sys/stat.h>

#include <set>
#include <vector>

#include "net/auth.hpp"
#include "net/blobs.hpp"
#include "store/attachments.hpp"
#include "util/error.hpp"
#include "util/hashing.hpp"

namespace kesa::sync {

namespace fs = std::filesystem;

namespace {

struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0;  // nanoseconds since 1970, 0 before
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.size = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
        stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

struct DownloadRow {
    std::string note_id;
    std::string audio_path;
    std::optional<std::string> sha256;
};

// Copies the rows out so that the lock, held until the return, is gone before any network call. A
// row with its own hash uses that; with a NULL there, the blob hash of its sync_state row stands
// in, and if both are NULL sha256 is empty and the row is skipped later.
store::DbResult<std::vector<DownloadRow>> download_rows(store::Database& db) {
    auto guard = db.lock();
    auto stmt = TRY(guard->prepare(
        "SELECT a.id, a.note_id, a.audio_path, COALESCE(a.audio_sha256, s.blob_sha256) FROM "
        "audio_attachments a LEFT JOIN sync_state s ON s.entity_type='attachment' AND "
        "s.entity_id=a.id WHERE a.deleted_at IS NULL AND a.state != 'recording'"));
    std::vector<DownloadRow> rows;
    while (TRY(stmt.step())) rows.push_back({stmt.text(1), stmt.text(2), stmt.opt_text(3)});
    return rows;
}

// Downloads go only to a file directly inside the audio folder, whatever a row holds.
std::optional<fs::path> audio_download_target(const fs::path& files_dir,
                                              std::string_view audio_path) {
    if (!store::audio_folder_file_name(audio_path))
        return std::nullopt;
    return store::resolve_audio_path(files_dir, audio_path);
}

// stat follows symbolic links, so a link to a regular file counts as present, while a dangling
// link or a folder does not.
bool is_regular_file_followed(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> cached_file_sha256(SyncEngine& engine, const fs::path& path) {
    auto stamp = stamp_of(path);
    if (!stamp)
        return std::nullopt;
    {
        std::lock_guard lock(engine.file_hash_mutex);
        auto it = engine.file_hash_cache.find(path);
        if (it != engine.file_hash_cache.end() && it->second.size == stamp->size &&
            it->second.modified == stamp->modified)
            return it->second.sha256;
    }
    // The lock is released before this read, so two callers may hash the same file at once; the
    // later one overwrites the entry.
    auto hash = sha256_file_hex(path);
    if (!hash)
        return std::nullopt;
    std::lock_guard lock(engine.file_hash_mutex);
    // The test runs before the insert, so the cache can reach 2049 entries; the next store then
    // empties it and leaves one.
    if (engine.file_hash_cache.size() > kFileHashCacheLimit)
        engine.file_hash_cache.clear();
    // The stamp was taken before the file was read. If the file is changed during the read, its
    // new stamp differs from this one and the next call hashes it again.
    engine.file_hash_cache.insert_or_assign(path, FileHashEntry{stamp->size, stamp->modified, *hash});
    return *hash;
}

void download_missing_audio(SyncEngine& engine, const store::LocalSettings& settings) {
    if (!engine.db() || !engine.net())
        return;
    auto rows = download_rows(*engine.db());
    if (!rows)
        return;
    net::ServerClient& client = *engine.net();
    std::set<std::string> changed_notes;
    for (const auto& row : *rows) {
        // The hash names the blob on the server and the stored path names a file in the
        // library: neither is used unless it has its proper form.
        if (!row.sha256 || !is_sha256_hex(*row.sha256))
            continue;
        auto path = audio_download_target(engine.db()->files_dir(), row.audio_path);
        if (!path || is_regular_file_followed(*path))
            continue;
        auto token = net::get_access_token(client, settings);
        if (!token)
            continue;
        auto fetched = net::download_blob(client, settings.server_url, *row.sha256, *token, *path);
        // The cached token has to be cleared first, or the second request could go out with the
        // token just rejected.
        if (!fetched && fetched.error().is_server(401)) {
            client.clear_token_cache();
            token = net::get_access_token(client, settings);
            if (!token)
                continue;
            fetched = net::download_blob(client, settings.server_url, *row.sha256, *token, *path);
        }
        // A note counts as changed only when the call succeeded and also returned true.
        if (fetched && *fetched)
            changed_notes.insert(row.note_id);
    }
    if (changed_notes.empty())
        return;
    engine.report_library_changed(
        {std::vector<std::string>(changed_notes.begin(), changed_notes.end()), false});
}

}  // namespace kesa::sync
