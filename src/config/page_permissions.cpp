/*
 * Decides whether a page may run an operation or open a URL, from plain lists of grants and
 * patterns. Whatever no entry allows is refused, so empty lists refuse everything. check compares
 * names and labels exactly, while check_url goes through glob_match.
 */
#include "config/page_permissions.hpp"

#include <array>

namespace kesa::config {

std::expected<void, Error> PagePermissions::check(std::string_view operation,
                                                  std::string_view window_label,
                                                  bool local_page) const {
    for (const auto& [name, grant] : granted) {
        if (name != operation)
            continue;
        // A mismatch moves on rather than failing, because a later grant for the same operation
        // may still fit.
        if (grant.local_only && !local_page)
            continue;
        if (grant.window_pattern != window_label)
            continue;
        return {};
    }
    return fail("Command " + std::string(operation) + " not allowed by ACL");
}

std::expected<void, Error> PagePermissions::check_url(std::string_view url) const {
    bool allowed = false;
    for (const std::string& pattern : url_allow) allowed = allowed || glob_match(pattern, url);
    // Runs after the allow pass, so a deny match wins whatever the order of the patterns.
    for (const std::string& pattern : url_deny) allowed = allowed && !glob_match(pattern, url);
    if (!allowed)
        return fail("Not allowed to open url " + std::string(url));
    return {};
}

PagePermissions default_page_permissions() {
    // Only the operations this shell offers the page and the table grants; anything else
    // the page asks for is refused.
    constexpr std::array granted_ops = {
        ops::kAppName,       ops::kAppVersion, ops::kAppIdentifier, ops::kEventListen,
        ops::kEventUnlisten, ops::kEventEmit,  ops::kDialogMessage, ops::kDialogOpen,
        ops::kDialogSave,    ops::kOpenUrl,
    };
    PagePermissions permissions;
    for (std::string_view op : granted_ops)
        permissions.granted.emplace_back(std::string(op), Grant{true, "main"});
    permissions.url_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    return permissions;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear enough for URL-sized inputs.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal case, or a "*" in the text would use up the wildcard as an
        // ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries from there. With "a*bc" and
            // "abbc" the star first takes nothing, "b" matches and "c" fails on the second "b";
            // the star then takes one "b" and the rest fits.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace kesa::config
