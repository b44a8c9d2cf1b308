/*
 * Finds the first candidate origin whose /healthz gives a 2xx status and turns its JSON body into
 * a ServerHealth. Candidates are tried one after another in the order from
 * order_server_candidates: a silent or non-2xx one leaves its error behind and the loop goes on,
 * while a 2xx answer ends the check even when its body can't be used. When none gives a 2xx, the
 * caller gets the error of the last one tried.
 */
#include "net/health.hpp"

#include "net/json_request.hpp"

namespace kesa::net {

Json server_health_to_json(const ServerHealth& health) {
    Json j = Json::object();
    j["origin"] = health.origin;
    j["latencyMs"] = health.latency_ms;
    j["ready"] = health.ready;
    j["asr"] = health.asr;
    j["llm"] = health.llm;
    j["sync"] = health.sync;
    return j;
}

ApiResult<ServerHealth> check_server_health(ServerClient& client, std::string_view base_url) {
    // Read before the ordering, so the latency also covers an ordering probe and the candidates
    // that failed earlier.
    const auto start = client.now();
    auto candidates = order_server_candidates(client, base_url);
    ApiError last = ApiError::transport("Unreachable");
    for (const auto& candidate : candidates) {
        std::string origin(trim_trailing_slashes(candidate));
        HttpRequest request;
        request.url = origin + "/healthz";
        request.max_body = client.options().max_json_body;
        HttpResult answer = client.perform(ClientKind::Probe, origin, request);
        if (!answer.answered) {
            last = ApiError::transport(answer.error.value_or("no answer"));
            continue;
        }
        const auto status = static_cast<uint16_t>(answer.status);
        if (status < 200 || status > 299) {
            last = ApiError::server(status, "unhealthy");
            continue;
        }
        if (answer.over_limit)
            return std::unexpected(ApiError::invalid_response("answer exceeds the size limit"));
        if (answer.error)
            return std::unexpected(ApiError::transport(*answer.error));
        auto value = parse_answer_json(answer.body);
        if (!value)
            return std::unexpected(value.error());
        // A missing member, a value that is not a boolean and a body that is not an object all
        // read as false: {"ready": 1} gives false.
        auto flag = [&](const char* key) {
            const Json* member = value->is_object() ? find_member(*value, key) : nullptr;
            return member && member->is_boolean() && member->get<bool>();
        };
        const auto now = client.now();
        ServerHealth health;
        health.origin = origin;
        // A clock that steps back would make the count negative, and the unsigned cast would turn
        // it into a huge latency.
        health.latency_ms =
            now < start
                ? 0
                : static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        health.ready = flag("ready");
        health.asr = flag("asr");
        health.llm = flag("llm");
        health.sync = flag("sync");
        return health;
    }
    return std::unexpected(last);
}

}  // namespace kesa::net
