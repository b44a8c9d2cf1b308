// The server health check: GET /healthz on the candidate origins with the probe client,
// reporting the origin that answered, the latency and the four readiness flags.
//
// Thread-safe; blocks its thread (at most the probe client's 2.5 s per origin, plus ordering).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/api_error.hpp"
#include "net/server_client.hpp"
#include "util/json.hpp"

namespace kesa::net {

struct ServerHealth {
    std::string origin;
    uint64_t latency_ms = 0;
    bool ready = false;
    bool asr = false;
    bool llm = false;
    bool sync = false;
};

// {"origin", "latencyMs", "ready", "asr", "llm", "sync"} in this order.
Json server_health_to_json(const ServerHealth& health);

ApiResult<ServerHealth> check_server_health(ServerClient& client, std::string_view base_url);

}  // namespace kesa::net
