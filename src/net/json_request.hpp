// send_json_request: a JSON request over the ordered candidate origins of a base URL. It stops
// at the first origin that answers at all (only transport failures move on), keeps the
// server-choice cache current, and turns the answer into a JSON value or an ApiError.
//
// Thread-safe; blocks its thread for the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/api_error.hpp"
#include "net/server_client.hpp"
#include "util/json.hpp"

namespace kesa::net {

// The value of a 2xx answer (any JSON type), an empty object for 204, or an ApiError. Object
// members of the body are written in ascending byte order of their keys.
ApiResult<Json> send_json_request(ServerClient& client, std::string_view base_url,
                                  std::string_view method, std::string_view path,
                                  const std::optional<Json>& body,
                                  const std::optional<std::string>& token, bool long_request,
                                  RequestInterrupt* interrupt = nullptr);

// Compact JSON with every object's members sorted by key bytes.
std::string sorted_json_text(const Json& value);

// The "detail" string of a JSON object text, else fallback. cut: the text is the start of a
// longer one (HttpResult::error_body_cut), read as if closed where it ends.
std::string detail_code(std::string_view body, std::string_view fallback, bool cut = false);

// What an answer that arrived means: its value, {} for 204, or the ApiError of its status, size
// or body ("detail" of the error body as the code, else "request_failed").
ApiResult<Json> read_json_answer(const HttpResult& answer);

// Parses answer text (invalid UTF-8 replaced); the error is the reader's text with its position.
ApiResult<Json> parse_answer_json(std::string_view body);

}  // namespace kesa::net
