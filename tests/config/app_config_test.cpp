/*
 * Compares the application's built-in identity, main window and content policy with literal
 * values, then tests how a version text becomes three numbers. The context is built from a default
 * asset store, which must contain the start page.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

namespace kesa::config {
namespace {

TEST(BuildContext, HoldsTheIdentityWindowAndPolicy) {
    auto context = build_context(AssetStore());
    ASSERT_TRUE(context.has_value()) << context.error().text;
    EXPECT_EQ(context->identity.product_name, "Kesa");
    EXPECT_EQ(context->identity.version, "0.9.1");
    EXPECT_EQ(context->identity.semantic_version, (SemanticVersion{0, 9, 1}));
    EXPECT_EQ(context->identity.identifier, "app.kesa.desktop");

    const WindowConfig* main = context->window("main");
    ASSERT_NE(main, nullptr);
    // An unknown window name gives a null pointer, so callers have to check the result before
    // using it.
    EXPECT_EQ(context->window("other"), nullptr);
    EXPECT_EQ(main->title, "Kesa");
    EXPECT_EQ(main->page, "index.html");
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1220, 820));
    EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(820, 580));
    EXPECT_FALSE(main->zoom_hotkeys);

    EXPECT_EQ(context->content_security_policy,
              "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
              "connect-src 'self' ipc: http://ipc.localhost");
    EXPECT_FALSE(context->default_icon_png.empty());
    EXPECT_TRUE(context->assets.get("/index.html").has_value());
}

TEST(SemanticVersionParse, AcceptsOnlyThreeNumbers) {
    EXPECT_EQ(parse_semantic_version("0.9.1"), (SemanticVersion{0, 9, 1}));
    // The pre-release and build suffixes are accepted but dropped: "10.0.3-beta+7" gives 10, 0, 3.
    EXPECT_EQ(parse_semantic_version("10.0.3-beta+7"), (SemanticVersion{10, 0, 3}));
    // Refused are too few or too many parts, a leading zero as in "01", an empty part and letters.
    for (const char* bad : {"", "0.9", "0.9.1.2", "01.2.3", "a.b.c", "1..2", "1.2.x"})
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kesa::config
