#include "app/catalogue.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "app/commands.hpp"

namespace kesa::app {

// Commands whose subsystem is not in this build yet. When a subsystem lands, its engineer
// wires the bodies in src/app/commands_<subsystem>.cpp (through ctx.body(...)) and deletes the
// names here; the catalogue test then expects the bodies to answer.
constexpr std::array<std::string_view, 0> kNotAvailable{};

namespace {

std::vector<CommandDef> build_catalogue() {
    std::vector<CommandDef> all;
    for (auto part : {store_commands(), calendar_commands(), app_commands(), capture_commands(),
                      net_commands(), sync_commands(), backup_commands()}) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace

std::span<const CommandDef> catalogue() {
    static const std::vector<CommandDef> all = build_catalogue();
    return all;
}

const CommandDef* find_command(std::string_view name) {
    for (const CommandDef& def : catalogue()) {
        if (def.name == name)
            return &def;
    }
    return nullptr;
}

std::span<const std::string_view> not_available_commands() {
    return kNotAvailable;
}

bool is_available(std::string_view name) {
    return std::find(std::begin(kNotAvailable), std::end(kNotAvailable), name) ==
           std::end(kNotAvailable);
}

std::string not_available_text(std::string_view name) {
    return std::string(name) + " is not available in this build";
}

}  // namespace kesa::app
