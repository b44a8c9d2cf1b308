/*
 * Uploads a recording with its metadata as one multipart POST and returns the server's JSON.
 * upload_command_audio supplies the token and handles a 401; send_command_audio checks the inputs,
 * then builds and sends the request to each candidate origin until one answers. The boundary and
 * body builders are separate functions without network access.
 */
#include "net/command_audio.hpp"

#include <sys/random.h>

#include <fmt/format.h>
#include <cerrno>

#include "net/auth.hpp"
#include "net/json_request.hpp"
#include "net/url_path.hpp"

namespace kesa::net {

// The audio is never searched for the boundary. Its 256 random bits make a chance match inside the
// recording negligible, and such a match would end the part early.
std::string new_multipart_boundary() {
    uint64_t words[4] = {};
    auto* bytes = reinterpret_cast<char*>(words);
    size_t got = 0;
    while (got < sizeof words) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // runs until all 32 bytes are filled.
        ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort();  // the kernel's generator does not fail once seeded
        got += static_cast<size_t>(n);
    }
    return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", words[0], words[1], words[2], words[3]);
}

std::string command_audio_body(std::string_view boundary, std::string_view metadata_json,
                               std::string_view audio, std::string_view file_name) {
    std::string body;
    // An estimate that spares copying the audio while the string grows; a long file name costs a
    // reallocation, not correctness.
    body.reserve(metadata_json.size() + audio.size() + 2 * boundary.size() + 256);
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    body += metadata_json;
    body += "\r\n--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"";
    body += file_name;
    body += "\"\r\nContent-Type: audio/wav\r\n\r\n";
    body += audio;
    // The line break before a delimiter belongs to the delimiter, not to the part, so the receiver
    // gets the audio bytes exactly as passed. The final delimiter differs from the others by the
    // "--" after the boundary.
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

ApiResult<Json> send_command_audio(ServerClient& client, std::string_view base_url,
                                   std::string_view command_id, std::string_view metadata_json,
                                   std::string_view audio, std::string_view file_name,
                                   std::string_view token) {
    // Both checks run before any request, so an invalid argument returns a Transport error
    // although nothing was sent.
    if (!is_path_id(command_id))
        return std::unexpected(ApiError::transport("invalid command id"));
    // The name sits inside a quoted header parameter of the part.
    if (file_name.find_first_of("\"\r\n") != std::string_view::npos)
        return std::unexpected(ApiError::transport("invalid file name"));
    auto candidates = order_server_candidates(client, base_url);
    const std::string path = "/v1/commands/" + encode_path_segment(command_id) + "/audio?wait=15";
    ApiError last = ApiError::transport("Unreachable");
    for (const auto& candidate : candidates) {
        std::string origin(trim_trailing_slashes(candidate));
        // Boundary and body are made anew for each candidate. The Content-Type header below must
        // name the same boundary as the body, or the server cannot split the parts.
        const std::string boundary = new_multipart_boundary();
        const std::string body = command_audio_body(boundary, metadata_json, audio, file_name);
        HttpRequest request;
        request.method = "POST";
        request.url = origin + path;
        request.max_body = client.options().max_json_body;
        request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
        request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        request.body = body;
        HttpResult answer = client.perform(ClientKind::Long, origin, request);
        // Without an answer the same command goes to the next origin; any HTTP status, even a 500,
        // ends the walk.
        if (!answer.answered) {
            last = ApiError::transport(answer.error.value_or("no answer"));
            continue;
        }
        const auto status = static_cast<uint16_t>(answer.status);
        // These two checks come before the status, unlike in the blob calls: a 401 whose body is
        // over the limit or broke off is returned as InvalidResponse or Transport, and
        // upload_command_audio does not retry it.
        if (answer.over_limit)
            return std::unexpected(ApiError::invalid_response("answer exceeds the size limit"));
        if (answer.error)
            return std::unexpected(ApiError::transport(*answer.error));
        if (status >= 200 && status <= 299)
            return parse_answer_json(answer.body);
        return std::unexpected(ApiError::server(
            status, detail_code(answer.body, "request_failed", answer.error_body_cut)));
    }
    return std::unexpected(last);
}

ApiResult<Json> upload_command_audio(ServerClient& client, const store::LocalSettings& settings,
                                     std::string_view command_id, std::string_view metadata_json,
                                     std::string_view audio, std::string_view file_name) {
    auto token = get_access_token(client, settings);
    if (!token)
        return std::unexpected(token.error());
    auto result = send_command_audio(client, settings.server_url, command_id, metadata_json, audio,
                                     file_name, *token);
    // Just a server 401 leads to a second attempt; other failures return at once, so the audio is
    // not sent again for them.
    if (result || !result.error().is_server(401))
        return result;
    // Without this, get_access_token could hand back the very token the server has just refused,
    // as its cached expiry may still lie ahead.
    client.clear_token_cache();
    token = get_access_token(client, settings);
    if (!token)
        return std::unexpected(token.error());
    // Sends the same command id, metadata and audio under the new token. The result is returned
    // whatever it is, so this function calls send_command_audio at most twice.
    return send_command_audio(client, settings.server_url, command_id, metadata_json, audio,
                              file_name, *token);
}

}  // namespace kesa::net
