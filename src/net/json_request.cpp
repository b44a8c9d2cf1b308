/*
 * Sends a JSON request to the candidate origins in turn and reads the first answer into a value or
 * an error. The body is serialized once with sorted keys, so each candidate gets the same text.
 * The outcome feeds the server choice shared through ServerClient: an answer records its origin, a
 * failure clears it. Answer text is repaired as UTF-8 before parsing, and an error body is
 * searched for its code.
 */
#include "net/json_request.hpp"

#include <algorithm>

namespace kesa::net {

namespace {

// Recurses so that nested objects are sorted too, while arrays keep their order:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Json sorted_copy(const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        Json out = Json::object();
        for (const auto& [key, member] : members) out[key] = sorted_copy(*member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_copy(item));
        return out;
    }
    return value;
}

// The start of a JSON text closed where it was cut: an open string ends (without a half escape),
// then every open array and object. An error answer is read only up to kErrorAnswerBodyLimit, and
// its detail may run past the cut.
std::string closed_json_start(std::string_view text) {
    std::string closers;
    bool in_string = false;
    size_t escape_at = std::string_view::npos;  // where the string's last escape begins
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escape_at != std::string_view::npos) {
                const bool unicode = text[escape_at + 1] == 'u';
                if (!unicode || i - escape_at == 5)
                    escape_at = std::string_view::npos;
            } else if (c == '\\') {
                escape_at = i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            closers.push_back('}');
        } else if (c == '[') {
            closers.push_back(']');
        } else if ((c == '}' || c == ']') && !closers.empty()) {
            closers.pop_back();
        }
    }
    std::string closed(text.substr(0, in_string ? std::min(escape_at, text.size()) : text.size()));
    if (in_string)
        closed.push_back('"');
    // The innermost opener was pushed last, so the closers go out in reverse: a text cut after [{
    // gets }].
    closed.append(closers.rbegin(), closers.rend());
    return closed;
}

}  // namespace

std::string sorted_json_text(const Json& value) {
    return to_json_text(sorted_copy(value));
}

ApiResult<Json> parse_answer_json(std::string_view body) {
    auto parsed = parse_json(sanitize_utf8(body), ParseOptions{.reject_duplicate_keys = false});
    if (!parsed)
        return std::unexpected(ApiError::invalid_response(parsed.error().text()));
    return std::move(*parsed);
}

std::string detail_code(std::string_view body, std::string_view fallback, bool cut) {
    // Sanitizing comes after closing, so a multi-byte character split by the cut is replaced as
    // well. Text that still does not parse gives the fallback.
    auto parsed = parse_json(sanitize_utf8(cut ? closed_json_start(body) : std::string(body)),
                             ParseOptions{.reject_duplicate_keys = false});
    if (parsed && parsed->is_object()) {
        if (const Json* detail = find_member(*parsed, "detail"); detail && detail->is_string())
            return detail->get<std::string>();
    }
    return std::string(fallback);
}

ApiResult<Json> read_json_answer(const HttpResult& answer) {
    const auto status = static_cast<uint16_t>(answer.status);
    // Comes before the parsing because a 204 has no body, and empty text is not valid JSON.
    if (status == 204)
        return Json::object();
    if (answer.over_limit)
        return std::unexpected(ApiError::invalid_response("answer exceeds the size limit"));
    if (answer.error)
        return std::unexpected(ApiError::transport(*answer.error));
    if (status < 200 || status > 299)
        return std::unexpected(ApiError::server(
            status, detail_code(answer.body, "request_failed", answer.error_body_cut)));
    return parse_answer_json(answer.body);
}

ApiResult<Json> send_json_request(ServerClient& client, std::string_view base_url,
                                  std::string_view method, std::string_view path,
                                  const std::optional<Json>& body,
                                  const std::optional<std::string>& token, bool long_request,
                                  RequestInterrupt* interrupt) {
    auto candidates = order_server_candidates(client, base_url);
    ApiError last = ApiError::transport("No reachable server");
    std::string body_text;
    // Kept outside the loop because request.body is a view into this text and must stay valid
    // during perform.
    if (body)
        body_text = sorted_json_text(*body);

    for (const auto& candidate : candidates) {
        std::string origin(trim_trailing_slashes(candidate));
        HttpRequest request;
        request.method = std::string(method);
        request.url = origin + std::string(path);
        request.max_body = client.options().max_json_body;
        request.interrupt = interrupt;
        if (token)
            request.headers.emplace_back("Authorization", "Bearer " + *token);
        if (body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = body_text;
        }
        HttpResult answer =
            client.perform(long_request ? ClientKind::Long : ClientKind::Normal, origin, request);
        // Must come before the answered test: an interrupted request also counts as unanswered,
        // and would otherwise clear the server choice and go on to the next candidate.
        if (answer.interrupted)
            return std::unexpected(ApiError::transport(std::string(kInterruptedText)));
        if (!answer.answered) {
            // Takes the untrimmed candidate, the same spelling that is stored below, because the
            // entry is compared exactly.
            client.clear_server_choice_for(candidate);
            last = ApiError::transport(answer.error.value_or("no answer"));
            continue;
        }
        // Any status counts, a 500 included, since it shows that the origin can be reached.
        // Storing the choice again restarts its lifetime.
        client.set_server_choice({std::string(base_url), candidate, client.now()});
        return read_json_answer(answer);
    }
    return std::unexpected(last);
}

}  // namespace kesa::net
