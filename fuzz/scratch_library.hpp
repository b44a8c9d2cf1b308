// A library database in a temporary folder for the targets that write what they read, opened
// once per process. Durability buys nothing there and costs a disk flush per input, so it runs
// with synchronous=OFF.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"

namespace kesa::fuzz {

inline void exec_or_abort(store::Connection& conn, const std::string& sql) {
    auto done = conn.exec(sql);
    if (!done)
        std::fprintf(stderr, "%s\n%s\n", sql.c_str(), done.error().text.c_str());
    require(done.has_value(), "a statement on the scratch library runs");
}

inline store::Database& scratch_library() {
    static std::shared_ptr<store::Database> db = [] {
        namespace fs = std::filesystem;
        std::string folder = (fs::temp_directory_path() / "kesa-fuzz-XXXXXX").string();
        require(mkdtemp(folder.data()) != nullptr, "a scratch folder can be made");
        auto opened = store::open_library_database(fs::path(folder) / "data");
        require(opened.has_value(), "the scratch library opens");
        auto guard = (*opened)->lock();
        exec_or_abort(guard.conn(), "PRAGMA synchronous=OFF");
        return *opened;
    }();
    return *db;
}

}  // namespace kesa::fuzz
