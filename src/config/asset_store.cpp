/*
 * Looks files up in constant tables and decompresses the one asked for. The store holds spans, not
 * copies, so the tables must outlive it. get finds the record of a key and hands its bytes to
 * brotli_decode, which reports failure by an empty optional; nothing is cached between calls.
 */
#include "config/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kesa::config {

AssetStore::AssetStore()
    : AssetStore(std::span(kAssetTable, kAssetCount), std::span(kScriptHashes, kScriptHashCount),
                 std::span(kInlineScriptHashes, kInlineScriptHashCount)) {}

AssetStore::AssetStore(std::span<const AssetRecord> records,
                       std::span<const char* const> script_hashes,
                       std::span<const PageScriptHashes> inline_hashes)
    : records_(records), script_hashes_(script_hashes), inline_hashes_(inline_hashes) {}

std::optional<std::string> AssetStore::get(std::string_view key) const {
    for (const AssetRecord& record : records_) {
        // Linear scan; with duplicate keys the first record wins, even when its stream fails to
        // decode.
        if (key == record.key)
            return brotli_decode(std::span(record.data, record.size));
    }
    return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> AssetStore::iter() const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
    out.reserve(records_.size());
    for (const AssetRecord& record : records_)
        out.emplace_back(record.key, std::span(record.data, record.size));
    return out;
}

std::vector<std::string> AssetStore::csp_hashes(std::string_view page_key) const {
    std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
    for (const PageScriptHashes& page : inline_hashes_) {
        if (page_key == page.page_key)
            out.insert(out.end(), page.hashes, page.hashes + page.count);
    }
    return out;
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::nullopt;
    std::string out;
    // The floor of 64 matters for empty input: a size of zero would stay zero when doubled. A
    // 100-byte stream grows its buffer 100, 200, 400 and so on.
    out.resize(std::max<size_t>(compressed.size(), 64));
    size_t available_in = compressed.size();
    const uint8_t* next_in = compressed.data();
    size_t written = 0;
    BrotliDecoderResult result;
    for (;;) {
        size_t available_out = out.size() - written;
        // Taken anew in each round, since resize may move the buffer.
        uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        written = out.size() - available_out;
        // The whole input was handed over at the start, so a request for more input means a
        // truncated stream and ends as a failure below.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            break;
        out.resize(out.size() * 2);
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes left after the end of the stream count as damage too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

}  // namespace kesa::config
