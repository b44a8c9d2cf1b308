/*
 * Joins the subsystems' tables into one list, built on the first call and kept until the program
 * ends, so the spans and pointers handed out stay valid.
 */
#include "app/catalogue.hpp"

#include <vector>

#include "app/commands.hpp"

namespace kesa::app {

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
    // A linear scan: were a name listed twice, the earlier entry would win.
    for (const CommandDef& def : catalogue()) {
        if (def.name == name)
            return &def;
    }
    return nullptr;
}

}  // namespace kesa::app
