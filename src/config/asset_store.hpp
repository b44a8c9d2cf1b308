// The embedded asset store: lookups in the generated asset table, Brotli-decoded on each call.
//
// The table is constant and get() decodes into a fresh buffer, so one store may be read from
// any thread without a lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/asset_table.hpp"

namespace kesa::config {

class AssetStore {
  public:
    // The store over the generated table.
    AssetStore();
    // A store over another table (tests).
    AssetStore(std::span<const AssetRecord> records, std::span<const char* const> script_hashes,
               std::span<const PageScriptHashes> inline_hashes);

    // The decoded file under exactly this key; nothing for an unknown key or a stream that
    // does not decode.
    std::optional<std::string> get(std::string_view key) const;

    // Every record as (key, compressed data).
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> iter() const;

    // The script hashes of every page, then the inline-script hashes of this page.
    std::vector<std::string> csp_hashes(std::string_view page_key) const;

  private:
    std::span<const AssetRecord> records_;
    std::span<const char* const> script_hashes_;
    std::span<const PageScriptHashes> inline_hashes_;
};

// Decodes one complete Brotli stream; nothing when it is damaged or truncated.
std::optional<std::string> brotli_decode(std::span<const unsigned char> compressed);

}  // namespace kesa::config
