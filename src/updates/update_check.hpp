// The update check: the Linux release manifest at /updates/linux.json on the saved server, read
// into an UpdateInfo that says whether a newer version than the running one exists and where
// on that same server the installer (or, in portable mode, the portable build) can be
// downloaded. A server without a Linux manifest (404) has no update. Nothing is downloaded
// here.
//
// Pure functions apart from check_updates, which blocks its thread for the requests; all are
// safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/server_client.hpp"
#include "store/database.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::updates {

// The running version.
std::string_view current_version();

struct VersionTriple {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// Leading "v"s dropped, three "."-separated unsigned numbers (missing or unreadable: 0), a
// pre-release label after "-" in the patch dropped.
VersionTriple parse_version_triple(std::string_view text);

struct UpdateInfo {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;
    std::optional<uint64_t> size_bytes;
    std::optional<std::string> release_notes;
    bool is_portable = false;
};

// All eight keys in order; absent values as null.
Json update_info_to_json(const UpdateInfo& info);

// Never fails: keys that are missing or of another type give nulls. download_url is the
// manifest's path on `origin`, the server whose manifest it is, so a manifest never sends the
// user to another host.
UpdateInfo build_update_info(const Json& manifest, bool portable, std::string_view origin);

// Loads the settings, then asks the candidates of serverUrl in order; the error is the text the
// command answers.
std::expected<UpdateInfo, Error> check_updates(store::Database& db, net::ServerClient& client,
                                               bool portable);

}  // namespace kesa::updates
