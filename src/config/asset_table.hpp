// The embedded asset table: the page's built files, each one Brotli stream, and the script
// hashes of the security policy. The definitions are generated at build time by
// tools/embed_assets from the page's build output; everything here is constant.
#pragma once

#include <cstddef>

namespace kesa::config {

struct AssetRecord {
    const char* key;  // the file's path in the build output with a leading "/"
    const unsigned char* data;
    size_t size;
};

// Hashes of the inline script elements of one page.
struct PageScriptHashes {
    const char* page_key;
    const char* const* hashes;
    size_t count;
};

extern const AssetRecord kAssetTable[];
extern const size_t kAssetCount;

// One CSP hash source ("'sha256-...'") per script file of the page's build.
extern const char* const kScriptHashes[];
extern const size_t kScriptHashCount;

extern const PageScriptHashes kInlineScriptHashes[];
extern const size_t kInlineScriptHashCount;

// PNG bytes of the application icon (the default window and tray icon); size 0 when the build
// had none.
extern const unsigned char kDefaultIconPng[];
extern const size_t kDefaultIconPngSize;

}  // namespace kesa::config
