/*
 * Assembles the application's fixed configuration from constants and offers the few lookups and
 * checks that go with it. build_context parses the version text, checks the window label and moves
 * everything into one Context; a bad version or label comes back as an error and no Context is
 * made.
 */
#include "config/app_config.hpp"

#include <charconv>

namespace kesa::config {

// Answers the first match in list order. The pointer refers into the windows vector, so it holds
// only while this Context lives and the vector is unchanged.
const WindowConfig* Context::window(std::string_view label) const {
    for (const WindowConfig& w : windows)
        if (w.label == label)
            return &w;
    return nullptr;
}

std::string app_origin() {
    return std::string(kAppScheme) + "://" + std::string(kAppHost);
}

// A specific directive replaces default-src instead of adding to it, which is why each list
// repeats 'self'. Scripts have no directive of their own and fall back to default-src, so inline
// scripts are refused.
std::string configured_content_security_policy() {
    // The command channel is the web view's script message handler; the http origin below is
    // the channel's nominal endpoint and is never served.
    return "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; "
           "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
           "connect-src 'self' ipc: http://ipc.localhost";
}

std::expected<SemanticVersion, Error> parse_semantic_version(std::string_view text) {
    // Cuts at the first '-' or '+', so "1.2.3-rc.1" leaves "1.2.3". Without either character the
    // whole text is kept.
    std::string_view core = text.substr(0, text.find_first_of("-+"));
    SemanticVersion version;
    uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    size_t pos = 0;
    for (size_t i = 0; i < 3; ++i) {
        size_t end = i < 2 ? core.find('.', pos) : core.size();
        if (end == std::string_view::npos)
            return fail("invalid version " + std::string(text));
        std::string_view digits = core.substr(pos, end - pos);
        // A single "0" passes, but "01" does not.
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
            return fail("invalid version " + std::string(text));
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
        // The error code catches numbers beyond 64 bits; the pointer test catches digits followed
        // by anything else.
        if (ec != std::errc() || ptr != digits.data() + digits.size())
            return fail("invalid version " + std::string(text));
        pos = end + 1;
    }
    return version;
}

namespace {

// Spelled-out ASCII ranges keep the result independent of the locale. An empty label is refused.
bool valid_label(std::string_view label) {
    if (label.empty())
        return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

std::expected<Context, Error> build_context(AssetStore assets) {
    AppIdentity identity{
        .product_name = "Kesa",
        .version = "0.9.1",
        .semantic_version = {},
        .identifier = "app.kesa.desktop",
        .package_name = "kesa-desktop",
        .authors = "Tarno",
        .description = "Kesa \u2014 notes, calendar, and voice capture for Linux",
    };
    // Derived from the text field just set, so the two forms of the version cannot disagree.
    identity.semantic_version = TRY(parse_semantic_version(identity.version));

    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Kesa";
    main.width = 1220;
    main.height = 820;
    main.min_width = 820;
    main.min_height = 580;
    // Checked before main is moved into the context, since its label must not be relied on
    // afterwards.
    if (!valid_label(main.label))
        return fail("invalid window label " + main.label);

    // Designated initializers must follow the declaration order of Context. The icon is only a
    // view of a constant array, not a copy.
    Context context{
        .identity = std::move(identity),
        .windows = {std::move(main)},
        .content_security_policy = configured_content_security_policy(),
        .default_icon_png = std::span(kDefaultIconPng, kDefaultIconPngSize),
        .permissions = default_page_permissions(),
        .assets = std::move(assets),
        .dev_server_url = "http://localhost:1420",
        .frontend_dist = "../dist",
    };
    return context;
}

}  // namespace kesa::config
