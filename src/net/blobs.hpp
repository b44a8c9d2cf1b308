// Blob transfers of the sync engine: audio files kept on the server under the SHA-256 of their
// bytes at /v1/sync/blobs/{sha256}. The caller passes the access token and handles a 401
// itself. These calls neither set nor clear the server-choice cache.
//
// Thread-safe. Downloads to the same target are serialised around their final write.
#pragma once

#include <filesystem>
#include <string_view>

#include "net/api_error.hpp"
#include "net/server_client.hpp"

namespace kesa::net {

inline constexpr size_t kBlobDownloadLimit = 20971520;  // 20 MiB, inclusive

// true: on the server (200); false: not there (404).
ApiResult<bool> blob_exists(ServerClient& client, std::string_view base_url,
                            std::string_view sha256, std::string_view token);
ApiResult<void> upload_blob(ServerClient& client, std::string_view base_url,
                            std::string_view sha256, std::string_view token, std::string_view bytes,
                            std::string_view mime_type);
// true: verified and stored at target (through target with extension "sync.tmp");
// false: the server has no such blob.
ApiResult<bool> download_blob(ServerClient& client, std::string_view base_url,
                              std::string_view sha256, std::string_view token,
                              const std::filesystem::path& target);
ApiResult<void> delete_blob(ServerClient& client, std::string_view base_url,
                            std::string_view sha256, std::string_view token);

}  // namespace kesa::net
