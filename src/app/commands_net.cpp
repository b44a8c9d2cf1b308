// The server client's commands (account, devices, server health) and the update check.
//
// Owned by the net engineer from the hand-over on (check_updates sits here because its body
// lives in src/updates). To wire a body: replace not_built() inside c.body(...) with the call
// (failures through format_api_error's text), give the "(body)" sync wake with
// c.state.wake_sync(), and delete the command's name from kNotAvailable in catalogue.cpp.
// All of these run as tasks: blocking network calls are fine inside the body.

#include "app/commands.hpp"

namespace kesa::app {
namespace {

CommandOutcome check_updates(CommandContext& c) {
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_signin(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto email = TRY(c.args.text("email"));
    auto password = TRY(c.args.text("password"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_signup(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto email = TRY(c.args.text("email"));
    auto password = TRY(c.args.text("password"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_signup_verify(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto registration_ticket = TRY(c.args.text("registrationTicket"));
    auto code = TRY(c.args.text("code"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_resend(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto ticket = TRY(c.args.text("ticket"));
    auto reset = TRY(c.args.boolean("reset"));
    return c.body([&]() -> CommandOutcome {
        (void)reset;
        return not_built();
    });
}

CommandOutcome account_reset_request(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto email = TRY(c.args.text("email"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_reset_confirm(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto reset_ticket = TRY(c.args.text("resetTicket"));
    auto code = TRY(c.args.text("code"));
    auto new_password = TRY(c.args.text("newPassword"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_devices(CommandContext& c) {
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_revoke_device(CommandContext& c) {
    auto device_id = TRY(c.args.text("deviceId"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_signout(CommandContext& c) {
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome account_replace_key(CommandContext& c) {
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

CommandOutcome check_server_health(CommandContext& c) {
    auto url = TRY(c.args.optional_text("url"));
    return c.body([&]() -> CommandOutcome { return not_built(); });
}

constexpr Wakes kNone{};
constexpr Wakes kSyncByBody{.sync = true, .by_body = true};

constexpr CommandDef kCommands[] = {
    {"check_updates", RunMode::Task, kNone, check_updates},
    {"account_signin", RunMode::Task, kSyncByBody, account_signin},
    {"account_signup", RunMode::Task, kNone, account_signup},
    {"account_signup_verify", RunMode::Task, kSyncByBody, account_signup_verify},
    {"account_resend", RunMode::Task, kNone, account_resend},
    {"account_reset_request", RunMode::Task, kNone, account_reset_request},
    {"account_reset_confirm", RunMode::Task, kNone, account_reset_confirm},
    {"account_devices", RunMode::Task, kNone, account_devices},
    {"account_revoke_device", RunMode::Task, kNone, account_revoke_device},
    {"account_signout", RunMode::Task, kSyncByBody, account_signout},
    {"account_replace_key", RunMode::Task, kSyncByBody, account_replace_key},
    {"check_server_health", RunMode::Task, kNone, check_server_health},
};

}  // namespace

std::span<const CommandDef> net_commands() {
    return kCommands;
}

}  // namespace kesa::app
