#include "audio/audio_file_access.hpp"

#include <botan/base64.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "util/audio_types.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace kesa::audio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "audio/";

}  // namespace

bool is_audio_folder_path(std::string_view path) {
    if (path.size() < 6 || !path.starts_with(kPrefix) || path.find("..") != std::string_view::npos)
        return false;
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos)
        return false;
    const std::string_view name = path.substr(kPrefix.size());
    // A NUL would cut the path short when it reaches the file system.
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

bool lies_inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty() && std::next(d) == folder.end())
            break;
        if (f == file.end() || *f != *d)
            return false;
    }
    return f != file.end();
}

store::DbResult<bool> exists_query(store::Connection& conn, const char* sql,
                                   std::string_view path) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, path);
    if (!TRY(stmt.step()))
        return false;
    return stmt.int64(0) != 0;
}

}  // namespace

std::optional<std::string_view> audio_mime_type(std::string_view file_name) {
    return previewable_audio_mime(file_name);
}

store::DbResult<bool> is_known_audio_path(store::Database& db, std::string_view relative_path) {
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
    if (!is_audio_folder_path(relative_path))
        return fail("Invalid audio path");
    const std::string_view name = relative_path.substr(kPrefix.size());
    auto mime = audio_mime_type(name);
    if (!mime)
        return fail("Unsupported audio file type");
    const bool test_recording = name.starts_with("test-") && audio_file_extension(name) == "wav";
    if (!test_recording) {
        auto known = is_known_audio_path(db, relative_path);
        if (!known)
            return fail(store::sql_error_message(known.error()));
        if (!*known)
            return fail("Unknown audio attachment");
    }
    std::error_code ec;
    const fs::path audio_dir = fs::canonical(db.files_dir() / "audio", ec);
    if (ec)
        return fail("Audio directory unavailable");
    const fs::path file = fs::canonical(db.files_dir() / fs::path(std::string(relative_path)), ec);
    if (ec)
        return fail("Audio file not downloaded yet");
    if (!lies_inside(file, audio_dir) || !fs::is_regular_file(file, ec))
        return fail("Invalid audio path");
    const auto size = fs::file_size(file, ec);
    if (ec)
        return fail(os_error_text(ec));
    if (size > kPreviewLimitBytes)
        return fail("Audio file exceeds preview limit");
    auto bytes = TRY(read_file(file));
    if (bytes.size() > kPreviewLimitBytes)
        return fail("Audio file exceeds preview limit");
    std::string out = "data:";
    out.append(*mime);
    out.append(";base64,");
    out.append(Botan::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return out;
}

}  // namespace kesa::audio
