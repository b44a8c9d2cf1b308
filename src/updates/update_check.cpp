/*
 * Asks the candidate servers in turn for their Linux release manifest and turns the first usable
 * reply into an UpdateInfo. check_updates does the network work and picks the origin;
 * build_update_info then reads the manifest without failing, using small typed readers that give
 * nothing for a wrong type. Versions are compared as three numbers, and the download address is
 * built on the origin that answered.
 */
#include "updates/update_check.hpp"

#include "net/json_request.hpp"
#include "store/settings.hpp"
#include "util/unicode.hpp"

namespace kesa::updates {

namespace {

// An unreadable piece counts as 0 instead of failing the whole version, so "x" and an empty piece
// both give 0.
uint32_t read_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty())
        return 0;
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps value at 42949672959 or less before the test, so the
        // 64-bit sum cannot wrap; 4294967296 is one too many and gives 0.
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

std::optional<std::string> text_of(const Json& m, const char* key) {
    const Json* v = find_member(m, key);
    if (v && v->is_string())
        return v->get<std::string>();
    return std::nullopt;
}

std::optional<uint64_t> size_of(const Json& m, const char* key) {
    const Json* v = find_member(m, key);
    // A floating-point number such as 12.0 is not an integer to the JSON library and gives no
    // size.
    if (!v || !v->is_number_integer())
        return std::nullopt;
    if (v->is_number_unsigned())
        return v->get<uint64_t>();
    auto n = v->get<int64_t>();
    if (n < 0)
        return std::nullopt;
    return static_cast<uint64_t>(n);
}

// The first key when the object has it (whatever its value), else the second.
template <class F>
auto first_present(const Json& m, const char* first, const char* second, F read) {
    // Presence decides, not usability: if the first key holds a number where text is wanted, the
    // result is empty and the second key is not tried.
    return find_member(m, first) ? read(m, first) : read(m, second);
}

std::optional<std::string> counting_path(const Json& m, const char* key) {
    auto path = text_of(m, key);
    // A blank path counts as no path, which lets portable mode fall back to the installer.
    // Trimming serves the test only; the path is returned as it was written.
    if (path && unicode::trim_white_space(*path).empty())
        return std::nullopt;
    return path;
}

}  // namespace

std::string_view current_version() {
    return KESA_VERSION;
}

// "v1.4.2-beta.1" splits into "1", "4" and "2-beta"; the text after the third dot is ignored and
// the label is cut, giving 1.4.2. A pre-release therefore compares equal to its release.
VersionTriple parse_version_triple(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::string_view pieces[3];
    for (int i = 0; i < 3; ++i) {
        size_t dot = text.find('.');
        pieces[i] = text.substr(0, dot);
        if (dot == std::string_view::npos) {
            text = {};
            // With no dot left, the remaining pieces stay empty and read as 0, so "1.5" becomes
            // 1.5.0.
            for (int j = i + 1; j < 3; ++j) pieces[j] = {};
            break;
        }
        text.remove_prefix(dot + 1);
    }
    std::string_view patch = pieces[2];
    patch = patch.substr(0, patch.find('-'));
    return {read_piece(pieces[0]), read_piece(pieces[1]), read_piece(patch)};
}

Json update_info_to_json(const UpdateInfo& info) {
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["currentVersion"] = info.current_version;
    j["latestVersion"] = opt(info.latest_version);
    j["updateAvailable"] = info.update_available;
    j["downloadUrl"] = opt(info.download_url);
    j["sha256"] = opt(info.sha256);
    j["sizeBytes"] = opt(info.size_bytes);
    j["releaseNotes"] = opt(info.release_notes);
    j["isPortable"] = info.is_portable;
    return j;
}

UpdateInfo build_update_info(const Json& manifest, bool portable, std::string_view origin) {
    UpdateInfo info;
    info.current_version = std::string(current_version());
    info.is_portable = portable;
    // This is also the path for a 404, where check_updates passes a null manifest: only the
    // running version and the portable flag are filled in.
    if (!manifest.is_object())
        return info;

    info.latest_version = text_of(manifest, "versionName");
    std::optional<std::string> path;
    auto portable_path = counting_path(manifest, "portablePath");
    // Portable mode without a usable portable path takes the installer branch. Path, hash and size
    // are chosen together, so the installer branch never reads the portable keys.
    if (portable && portable_path) {
        path = portable_path;
        info.sha256 = first_present(manifest, "portableSha256", "sha256", text_of);
        info.size_bytes = first_present(manifest, "portableSizeBytes", "sizeBytes", size_of);
    } else {
        path = counting_path(manifest, "installerPath");
        info.sha256 = first_present(manifest, "sha256", "installerSha256", text_of);
        info.size_bytes = first_present(manifest, "sizeBytes", "installerSizeBytes", size_of);
    }
    info.release_notes = text_of(manifest, "releaseNotes");
    // The triples compare major first, then minor, then patch, as numbers: 1.10.0 is newer than
    // 1.9.9. A manifest without a version gives false, and an unreadable one parses to 0.0.0,
    // which is newer than nothing.
    info.update_available = info.latest_version && parse_version_triple(*info.latest_version) >
                                                       parse_version_triple(current_version());
    if (path) {
        std::string_view p = *path;
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        // The path is always appended after the origin and one slash, so even "//host/a" becomes a
        // path below this origin and not a reference to another host.
        info.download_url = std::string(origin) + "/" + std::string(p);
    }
    return info;
}

std::expected<UpdateInfo, Error> check_updates(store::Database& db, net::ServerClient& client,
                                               bool portable) {
    auto settings = store::load_local_settings(db);
    if (!settings)
        return fail(store::sql_error_message(settings.error()));
    auto origins = net::order_server_candidates(client, settings->server_url);
    // This text is reported only when there are no candidates; otherwise each failed candidate
    // replaces it, and the last one's failure is what the caller sees.
    net::ApiError last = net::ApiError::transport("Unreachable");
    for (const auto& candidate : origins) {
        std::string origin(net::trim_trailing_slashes(candidate));
        net::HttpRequest request;
        request.url = origin + "/updates/linux.json";
        request.max_body = client.options().max_json_body;
        net::HttpResult answer = client.perform(net::ClientKind::Normal, origin, request);
        if (!answer.answered) {
            last = net::ApiError::transport(answer.error.value_or("no answer"));
            continue;
        }
        // A 2xx status ends the search either way: an oversized, broken or unparsable body is
        // returned as an error and later candidates are not asked.
        if (answer.status >= 200 && answer.status <= 299) {
            if (answer.over_limit)
                return fail(format_api_error(
                    net::ApiError::invalid_response("answer exceeds the size limit")));
            if (answer.error)
                return fail(format_api_error(net::ApiError::transport(*answer.error)));
            auto manifest = net::parse_answer_json(answer.body);
            if (!manifest)
                return fail(format_api_error(manifest.error()));
            return build_update_info(*manifest, portable, origin);
        }
        // This server publishes no Linux build: nothing to update to.
        if (answer.status == 404)
            return build_update_info(Json(nullptr), portable, origin);
        // Any other status, such as 500, is remembered and the next candidate gets its turn.
        last = net::ApiError::server(static_cast<uint16_t>(answer.status), "fetch_failed");
    }
    return fail(format_api_error(last));
}

}  // namespace kesa::updates
