/*
 * Builds, writes, removes and looks for the desktop entry that starts the program at login.
 * set_launch_on_startup ties the steps together: turning on resolves the running executable,
 * quotes its path into the entry text and replaces the file, while turning off only deletes it.
 * Nothing is remembered in memory; autostart_present looks at the disk, at the same path the
 * writer uses.
 */
#include "platform/autostart_entry.hpp"

#include <system_error>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/user_dirs.hpp"

namespace kesa::platform {

namespace fs = std::filesystem;

std::expected<fs::path, Error> current_executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(os_error_text(ec));
    return exe;
}

std::string desktop_exec_quote(std::string_view argument) {
    std::string text = sanitize_utf8(argument);
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            // Quoting rule: these four are escaped inside double quotes; the string rule then
            // doubles the backslash the quoting rule added.
            case '"':
            case '`':
            case '$':
                // Two backslashes reach the file: a$b is written as "a\\$b", which the string rule
                // reads back as a\$b and the quoting rule then as a$b.
                out += "\\\\";
                out += c;
                break;
            // One backslash becomes four: the quoting rule makes two of it and the string rule
            // doubles both.
            case '\\':
                out += "\\\\\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            // A single % in an Exec value starts a field code such as %f, so a literal one has to
            // be doubled.
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string autostart_entry_text(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kesa\n"
           "Comment=Notes, calendar and voice capture\n"
           "Exec=" +
           desktop_exec_quote(executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<fs::path> autostart_entry_path() {
    std::optional<fs::path> config = xdg_base_dir("XDG_CONFIG_HOME", ".config");
    if (!config)
        return std::nullopt;
    return *config / "autostart" / "kesa.desktop";
}

std::expected<void, Error> write_autostart_entry(const fs::path& entry,
                                                 const fs::path& executable) {
    constexpr std::string_view prefix = "Failed to update login startup setting: ";
    // The autostart folder may not exist yet, so it is made before the file that goes into it.
    if (auto made = create_dirs(entry.parent_path(), 0700); !made)
        return fail(std::string(prefix) + made.error().text);
    if (auto written = replace_file(entry, autostart_entry_text(executable), 0644); !written)
        return fail(std::string(prefix) + written.error().text);
    return {};
}

void remove_autostart_entry(const fs::path& entry) {
    std::error_code ec;
    // This overload puts a failure into ec instead of throwing.
    fs::remove(entry, ec);
}

std::expected<void, Error> set_launch_on_startup(bool enabled) {
    std::optional<fs::path> entry = autostart_entry_path();
    if (!enabled) {
        // Without a config folder there is no entry to delete, so turning off still succeeds.
        if (entry)
            remove_autostart_entry(*entry);
        return {};
    }
    fs::path exe = TRY(current_executable_path());
    if (!entry)
        return fail("Failed to update login startup setting: no configuration folder");
    return write_autostart_entry(*entry, exe);
}

bool autostart_present() {
    std::optional<fs::path> entry = autostart_entry_path();
    std::error_code ec;
    // symlink_status does not follow links, so an entry that is a dangling link still counts as
    // present.
    return entry && fs::exists(fs::symlink_status(*entry, ec));
}

}  // namespace kesa::platform
