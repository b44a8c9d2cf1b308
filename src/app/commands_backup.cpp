// Backup and export: the notes ZIP, the encrypted backup and its restore. All three run on the
// blocking pool.

#include "app/commands.hpp"
#include "backup/backup_export.hpp"
#include "backup/backup_restore.hpp"
#include "backup/notes_export.hpp"

namespace kesa::app {
namespace {

CommandOutcome export_notes_zip(CommandContext& c) {
    // Decoded before the body starts, so a bad argument ends the command before the database is
    // touched.
    auto path = TRY(c.args.text("path"));
    return c.body([&]() -> CommandOutcome {
        return answer_json(TRY(backup::export_notes_zip(*c.state.db, path)));
    });
}

CommandOutcome export_encrypted_backup(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    auto passphrase = TRY(c.args.text("passphrase"));
    return c.body([&]() -> CommandOutcome {
        return answer_json(TRY(backup::export_encrypted_backup(*c.state.db, path, passphrase)));
    });
}

CommandOutcome restore_encrypted_backup(CommandContext& c) {
    auto path = TRY(c.args.text("path"));
    auto passphrase = TRY(c.args.text("passphrase"));
    return c.body([&]() -> CommandOutcome {
        auto restored = TRY(backup::restore_encrypted_backup(*c.state.db, path, passphrase));
        // Reached only after a successful restore, since TRY returns an error first. The whole
        // library may have changed, so both services are woken before the answer is built.
        c.state.wake_reminders();
        c.state.wake_sync();
        return answer_json(restored);
    });
}

// by_body says that the body gives the signals itself, so this mark and the two wake calls in
// restore_encrypted_backup must change together.
constexpr Wakes kBothByBody{.reminder = true, .sync = true, .by_body = true};

constexpr CommandDef kCommands[] = {
    {"export_notes_zip", RunMode::TaskPool, Wakes{}, export_notes_zip},
    {"export_encrypted_backup", RunMode::TaskPool, Wakes{}, export_encrypted_backup},
    {"restore_encrypted_backup", RunMode::TaskPool, kBothByBody, restore_encrypted_backup},
};

}  // namespace

// The span views an array with static storage, so it stays valid for as long as the program runs.
std::span<const CommandDef> backup_commands() {
    return kCommands;
}

}  // namespace kesa::app
