// The audio upload of a voice command or memo: one multipart/form-data POST of the metadata
// JSON and the WAV bytes to /v1/commands/{id}/audio?wait=15 on the long client, with one retry
// after a 401 on a new access token. Neither call touches the server-choice cache.
//
// Thread-safe; blocks its thread. Uploads of different commands may run at once.
#pragma once

#include <string>
#include <string_view>

#include "net/api_error.hpp"
#include "net/server_client.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"

namespace kesa::net {

ApiResult<Json> upload_command_audio(ServerClient& client, const store::LocalSettings& settings,
                                     std::string_view command_id, std::string_view metadata_json,
                                     std::string_view audio, std::string_view file_name);

ApiResult<Json> send_command_audio(ServerClient& client, std::string_view base_url,
                                   std::string_view command_id, std::string_view metadata_json,
                                   std::string_view audio, std::string_view file_name,
                                   std::string_view token);

// Four random 64-bit numbers as 16 lower-case hex digits each, joined by "-" (67 characters).
std::string new_multipart_boundary();
// The body: the "metadata" part, then the "audio" part with its file name and audio/wav.
std::string command_audio_body(std::string_view boundary, std::string_view metadata_json,
                               std::string_view audio, std::string_view file_name);

}  // namespace kesa::net
