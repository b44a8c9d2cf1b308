// Helpers for the key tests: a protection that keeps its wrapping key in a temporary folder.
#pragma once

#include <memory>

#include "crypto/key_protection.hpp"
#include "support/temp_dir.hpp"

namespace kesa::test {

inline std::shared_ptr<crypto::KeyProtection> file_protection(
    const std::filesystem::path& wrap_key) {
    return std::make_shared<crypto::KeyProtection>(
        std::vector<std::shared_ptr<crypto::WrappingKeyStore>>{crypto::file_key_store(wrap_key)});
}

}  // namespace kesa::test
