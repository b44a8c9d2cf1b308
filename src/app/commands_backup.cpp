// Backup and export: the notes ZIP, the encrypted backup and its restore. All three run on the
// blocking pool.
//
// To wire a body: replace not_built() inside c.body(...) with the call, give the restore's
// "(body)" wakes with c.state.wake_reminders() then c.state.wake_sync(), and delete the
// command's name from kNotAvailable in catalogue.cpp.

#include "app/commands.hpp"

namespace kesa::app {
namespace {

CommandOutcome export_notes_zip(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome export_encrypted_backup(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    auto passphrase = TRY(c.args.text("passphrase"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome restore_encrypted_backup(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    auto passphrase = TRY(c.args.text("passphrase"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

constexpr Wakes kBothByBody{.reminder = true, .sync = true, .by_body = true};

constexpr CommandDef kCommands[] = {
    {"export_notes_zip", RunMode::TaskPool, Wakes{}, export_notes_zip},
    {"export_encrypted_backup", RunMode::TaskPool, Wakes{}, export_encrypted_backup},
    {"restore_encrypted_backup", RunMode::TaskPool, kBothByBody, restore_encrypted_backup},
};

}  // namespace

std::span<const CommandDef> backup_commands() {
    return kCommands;
}

}  // namespace kesa::app
