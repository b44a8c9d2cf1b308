/*
 * Checks what a page may ask of the application: which addresses it may open, and which operations
 * are granted to which window. Both checks use the default permissions and return an error text
 * that names the refused item. The glob matcher is tested on its own.
 */
#include "config/page_permissions.hpp"

#include <gtest/gtest.h>

namespace kesa::config {
namespace {

TEST(UrlScope, AllowsOnlyMailTelAndWeb) {
    const PagePermissions permissions = default_page_permissions();
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://example.org/a?b#c", true},
             {"http://localhost:8080/", true},
             {"mailto:someone@example.org", true},
             {"tel:+4912345", true},
             {"https://", true},
             {"file:///etc/passwd", false},
             {"data:text/html,hi", false},
             {"javascript:alert(1)", false},
             {"kesa://app/index.html", false},
             {"ftp://example.org", false},
             {"httpx://example.org", false},
             {"https:example.org", false},
             {" https://example.org", false},
             {"", false},
         }) {
        auto result = permissions.check_url(c.url);
        EXPECT_EQ(result.has_value(), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_EQ(result.error().text, std::string("Not allowed to open url ") + c.url);
        }
    }
}

TEST(Operations, GrantedOnlyToLocalPagesOfTheMainWindow) {
    const PagePermissions permissions = default_page_permissions();
    for (auto op : {ops::kEventListen, ops::kEventUnlisten, ops::kDialogOpen, ops::kDialogSave,
                    ops::kDialogMessage, ops::kOpenUrl}) {
        // Both conditions must hold together, so each operation is tried once with both met and
        // once with either one broken.
        EXPECT_TRUE(permissions.check(op, "main", true).has_value()) << op;
        EXPECT_FALSE(permissions.check(op, "main", false).has_value()) << op;
        EXPECT_FALSE(permissions.check(op, "other", true).has_value()) << op;
    }
    // Called from the local main window, so only the missing grant can be the reason for the
    // refusal.
    for (const char* refused : {"window|close", "window|hide", "app|exit",
                                "global_shortcut|register", "opener|open_path", ""}) {
        auto result = permissions.check(refused, "main", true);
        ASSERT_FALSE(result.has_value()) << refused;
        EXPECT_EQ(result.error().text, std::string("Command ") + refused + " not allowed by ACL");
    }
}

TEST(Glob, StarMatchesAnySequence) {
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
    EXPECT_TRUE(glob_match("a*b", "ab"));
    EXPECT_FALSE(glob_match("a*b", "abc"));
    // The star has to take "bb" and leave the last letter. Stopping at the first 'b' would wrongly
    // fail.
    EXPECT_TRUE(glob_match("*b", "bbb"));
    EXPECT_FALSE(glob_match("abc", "ab"));
}

}  // namespace
}  // namespace kesa::config
