/*
 * Moves blobs to and from the server by their SHA-256 name and maps HTTP outcomes to results. Each
 * public call describes its request in a BlobCall, and send_blob_request tries the candidate
 * origins in order until one answers. The calls then judge the status themselves, since 404 means
 * something different to each. A download is additionally hashed and written through a temporary
 * file, so the target name appears with verified, complete bytes.
 */
#include "net/blobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "net/json_request.hpp"
#include "net/url_path.hpp"
#include "util/files.hpp"
#include "util/hashing.hpp"

namespace kesa::net {

namespace {

// What differs between the blob calls. The body is a view, so the caller's bytes must outlive the
// call; an empty content_type leaves the header out. The calls that pass a max_body of 0 look at
// nothing but the status.
struct BlobCall {
    ClientKind kind;
    std::string method;
    std::optional<std::string_view> body;
    std::string content_type;
    size_t max_body;
};

// The walk over the candidate origins: the first answer decides.
ApiResult<HttpResult> send_blob_request(ServerClient& client, std::string_view base_url,
                                        std::string_view sha256, std::string_view token,
                                        const BlobCall& call) {
    // The name is joined to the URL path without escaping, so it is checked before any request is
    // built.
    if (!is_hex_digest(sha256))
        return std::unexpected(
            ApiError::transport("invalid blob name: expected 64 hexadecimal digits"));
    auto candidates = order_server_candidates(client, base_url);
    const std::string path = "/v1/sync/blobs/" + std::string(sha256);
    // This text survives when there are no candidates; otherwise the last candidate's failure
    // replaces it.
    ApiError last = ApiError::transport("Unreachable");
    for (const auto& candidate : candidates) {
        std::string origin(trim_trailing_slashes(candidate));
        HttpRequest request;
        request.method = call.method;
        request.url = origin + path;
        request.max_body = call.max_body;
        request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
        if (!call.content_type.empty())
            request.headers.emplace_back("Content-Type", call.content_type);
        request.body = call.body;
        HttpResult answer = client.perform(call.kind, origin, request);
        // Not answered means trying the next origin. A 500 counts as an answer and ends the walk,
        // and so does an answer with error set, which is why callers that need the body check
        // error and over_limit.
        if (!answer.answered) {
            last = ApiError::transport(answer.error.value_or("no answer"));
            continue;
        }
        return answer;
    }
    return std::unexpected(last);
}

// One mutex for all targets, because different targets can share a temporary name: "a.wav" and
// "a.ogg" both become "a.sync.tmp".
std::mutex& download_write_mutex() {
    static std::mutex m;
    return m;
}

ApiResult<void> store_download(const std::filesystem::path& target, std::string_view bytes) {
    if (target.has_parent_path()) {
        if (auto made = create_dirs(target.parent_path()); !made)
            return std::unexpected(ApiError::transport(made.error().text));
    }
    // The temporary file sits in the target's directory, hence on the same file system, as rename
    // requires.
    std::filesystem::path tmp = target;
    tmp.replace_extension("sync.tmp");
    std::lock_guard lock(download_write_mutex());
    auto opened = open_private_file(tmp, O_TRUNC);
    if (!opened)
        return std::unexpected(ApiError::transport(opened.error().text));
    int fd = *opened;
    size_t written = 0;
    // write may accept fewer bytes than asked, so the loop continues from the count reached; a
    // call interrupted by a signal is repeated.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(ApiError::transport(os_error_text(err)));
        }
        written += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that after a crash the target name does not stand for data
    // that never reached the disk.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(ApiError::transport(os_error_text(err)));
    }
    ::close(fd);
    // rename replaces an existing target in one step; a reader sees the old file or the new one,
    // never a half-written one.
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return std::unexpected(ApiError::transport(os_error_text(errno)));
    return {};
}

// Upper bound, 1 MiB, for the answer to an upload, whose body is read just for its error code.
constexpr size_t kErrorBodyLimit = 1u << 20;

}  // namespace

ApiResult<bool> blob_exists(ServerClient& client, std::string_view base_url,
                            std::string_view sha256, std::string_view token) {
    auto answer = send_blob_request(client, base_url, sha256, token,
                                    {ClientKind::Normal, "HEAD", std::nullopt, "", 0});
    if (!answer)
        return std::unexpected(answer.error());
    if (answer->status == 200)
        return true;
    if (answer->status == 404)
        return false;
    return std::unexpected(
        ApiError::server(static_cast<uint16_t>(answer->status), "blob_head_failed"));
}

ApiResult<void> upload_blob(ServerClient& client, std::string_view base_url,
                            std::string_view sha256, std::string_view token, std::string_view bytes,
                            std::string_view mime_type) {
    auto answer = send_blob_request(
        client, base_url, sha256, token,
        {ClientKind::Normal, "PUT", bytes, std::string(mime_type), kErrorBodyLimit});
    if (!answer)
        return std::unexpected(answer.error());
    const auto status = static_cast<uint16_t>(answer->status);
    if (status >= 200 && status <= 299)
        return {};
    // An incomplete or oversized body is not parsed for a code, but the status is still reported,
    // so the caller can recognise a 401.
    std::string body = answer->error || answer->over_limit ? std::string() : answer->body;
    return std::unexpected(ApiError::server(
        status, detail_code(body, status == 413 ? "sync_storage_limit" : "blob_upload_failed",
                            answer->error_body_cut)));
}

ApiResult<bool> download_blob(ServerClient& client, std::string_view base_url,
                              std::string_view sha256, std::string_view token,
                              const std::filesystem::path& target) {
    auto answer =
        send_blob_request(client, base_url, sha256, token,
                          {ClientKind::Long, "GET", std::nullopt, "", kBlobDownloadLimit});
    if (!answer)
        return std::unexpected(answer.error());
    const auto status = static_cast<uint16_t>(answer->status);
    // The status is judged before over_limit and error, so a refusal whose body broke off is still
    // reported as the server's refusal.
    if (status == 404)
        return false;
    if (status < 200 || status > 299) {
        std::string body = answer->error || answer->over_limit ? std::string() : answer->body;
        return std::unexpected(ApiError::server(
            status, detail_code(body, "blob_download_failed", answer->error_body_cut)));
    }
    if (answer->over_limit)
        return std::unexpected(ApiError::invalid_response("blob exceeds limit"));
    if (answer->error)
        return std::unexpected(ApiError::transport(*answer->error));
    // Compared as text against the requested name, before anything touches the disk; a mismatch
    // leaves an existing target as it was.
    if (sha256_hex(answer->body) != sha256)
        return std::unexpected(ApiError::invalid_response("blob sha256 mismatch"));
    if (auto stored = store_download(target, answer->body); !stored)
        return std::unexpected(stored.error());
    return true;
}

ApiResult<void> delete_blob(ServerClient& client, std::string_view base_url,
                            std::string_view sha256, std::string_view token) {
    auto answer = send_blob_request(client, base_url, sha256, token,
                                    {ClientKind::Normal, "DELETE", std::nullopt, "", 0});
    if (!answer)
        return std::unexpected(answer.error());
    const auto status = answer->status;
    // 404 means the blob is already gone, so repeating a delete succeeds. 409 is reported as
    // success too, so success does not prove that the server removed the blob.
    if ((status >= 200 && status <= 299) || status == 404 || status == 409)
        return {};
    return std::unexpected(ApiError::server(static_cast<uint16_t>(status), "blob_delete_failed"));
}

}  // namespace kesa::net
