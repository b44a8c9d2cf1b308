#include "sync/blob_uploads.hpp"

#include <system_error>

#include "net/auth.hpp"
#include "net/blobs.hpp"
#include "net/server_client.hpp"
#include "store/attachments.hpp"
#include "sync/audio_files.hpp"
#include "sync/kept_items.hpp"
#include "sync/sync_state.hpp"
#include "util/audio_types.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace kesa::sync {

namespace {

// One blob call with a token; after a 401 the token cache is emptied and the call made once
// more with a new token.
template <class Call>
auto with_token(SyncEngine& engine, const store::LocalSettings& settings, Call call)
    -> decltype(call(std::string())) {
    auto token = net::get_access_token(*engine.net(), settings);
    if (!token)
        return std::unexpected(token.error());
    auto result = call(*token);
    if (result || !result.error().is_server(401))
        return result;
    engine.net()->clear_token_cache();
    token = net::get_access_token(*engine.net(), settings);
    if (!token)
        return std::unexpected(token.error());
    return call(*token);
}

}  // namespace

net::ApiResult<BlobUploads> upload_blobs(SyncEngine& engine, const store::LocalSettings& settings) {
    BlobUploads out;
    auto states = read_sync_state(*engine.db());
    if (!states)
        return out;

    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto guard = engine.db()->lock();
        auto stmt = guard.conn().prepare(
            "SELECT id, audio_path FROM audio_attachments WHERE deleted_at IS NULL AND state != "
            "'recording'");
        if (stmt) {
            while (true) {
                auto more = stmt->step();
                if (!more || !*more)
                    break;
                rows.emplace_back(stmt->text(0), stmt->text(1));
            }
        }
    }

    const std::filesystem::path files = engine.db()->files_dir();
    for (const auto& [id, audio_path] : rows) {
        // A stored path that is not a plain relative path inside the files folder counts as
        // missing.
        if (!store::audio_file_available(files, audio_path))
            continue;
        const auto path = std::make_optional(files / audio_path);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*path, ec))
            continue;
        // An empty file is a recording that never got its header: it is not the memo's audio.
        const uintmax_t size = std::filesystem::file_size(*path, ec);
        if (size == 0 || ec)
            continue;
        auto sha = cached_file_sha256(engine, *path);
        if (!sha)
            continue;
        if (out.uploaded.contains(*sha))
            continue;
        if (const SyncStateRow* row = find_sync_state(*states, kEntityAttachment, id);
            row && row->blob_sha256 == *sha) {
            out.uploaded.insert(*sha);
            continue;
        }
        // The memo stays on this device, and the status says why.
        auto kept = [&](const char* reason) {
            return KeptItem{std::string(kEntityAttachment), id, *sha,
                            describe_entity(*engine.db(), kEntityAttachment, id), reason};
        };
        // No device could download a larger one (a restored backup may hold one).
        if (size > kCarriedRecordingBytes) {
            keep_item(engine, kept("its recording is larger than the 20 MiB that sync carries"));
            continue;
        }
        if (refusal_of(engine, kEntityAttachment, id, *sha) == Refusal::Waiting)
            continue;

        auto count = [&](const net::ApiError& error) -> net::ApiResult<void> {
            if (error.is_server(401) || error.is_server(403))
                return std::unexpected(error);
            ++out.failures;
            if (!out.kept_error)
                out.kept_error = error;
            return {};
        };

        auto present = with_token(engine, settings, [&](const std::string& token) {
            return net::blob_exists(*engine.net(), settings.server_url, *sha, token);
        });
        if (!present) {
            TRY_VOID(count(present.error()));
            continue;
        }
        if (*present) {
            out.uploaded.insert(*sha);
            continue;
        }
        auto bytes = read_file(*path);
        if (!bytes) {
            ++out.failures;
            continue;
        }
        const std::string mime(audio_mime_for_extension(
            audio_file_extension(path->filename().string()).value_or("wav")));
        auto uploaded = with_token(engine, settings, [&](const std::string& token) {
            return net::upload_blob(*engine.net(), settings.server_url, *sha, token, *bytes, mime);
        });
        if (!uploaded) {
            // Refused as too large: offered again after the refusal's delay, not by every pass.
            if (uploaded.error().is_server(413) && uploaded.error().text == "blob_too_large") {
                refuse_item(engine, kept("the server takes no recording this large (413)"));
                continue;
            }
            TRY_VOID(count(uploaded.error()));
            continue;
        }
        forget_refusal(engine, kEntityAttachment, id);
        out.uploaded.insert(*sha);
    }
    return out;
}

}  // namespace kesa::sync
