// Stage 4 of a sync pass: makes sure the server holds the audio of every live attachment whose
// file is here, before any attachment change is pushed. Rows are handled one at a time; a
// blob recorded as synced for its attachment costs no request, one the server has costs one
// existence check, and only a missing one is uploaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/api_error.hpp"
#include "store/settings.hpp"
#include "sync/local_changes.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::sync {

struct BlobUploads {
    UploadedBlobs uploaded;                   // SHA-256 texts known to be on the server
    std::optional<net::ApiError> kept_error;  // the first counted failure with an error
    uint64_t failures = 0;
};

// Ends with an error only for a 401 (after one retry with a new token) or 403.
net::ApiResult<BlobUploads> upload_blobs(SyncEngine& engine, const store::LocalSettings& settings);

}  // namespace kesa::sync
