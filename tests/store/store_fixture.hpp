// A library database in a temporary data folder, with helpers for raw SQL in tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace kesa::test {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::open_library_database(dir.path());
        ASSERT_TRUE(opened) << opened.error().text;
        db = *opened;
    }

    // Runs SQL that must succeed.
    void sql(const std::string& text) {
        auto guard = db->lock();
        auto r = guard->exec(text);
        ASSERT_TRUE(r) << r.error().text << " in " << text;
    }

    // The first column of the first row as text ("" when there is no row or it is NULL).
    std::string scalar(const std::string& query) {
        auto guard = db->lock();
        auto stmt = guard->prepare(query);
        EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text);
        if (!stmt)
            return {};
        auto row = stmt->step();
        if (!row || !*row)
            return {};
        return stmt->text(0);
    }

    int64_t count(const std::string& query) { return std::stoll("0" + scalar(query)); }

    TempDir dir;
    std::shared_ptr<store::Database> db;
};

}  // namespace kesa::test
