// The server client's commands (account, devices, server health) and the update check.
//
// The bodies live in src/net (accounts.hpp) and src/updates; this file decodes, hands over the
// application state and turns their answers into the command's JSON text. All of these run on
// the network pool: blocking network calls are fine inside the body.

#include <mutex>

#include "app/commands.hpp"
#include "app/save_settings.hpp"
#include "net/accounts.hpp"
#include "net/server_client.hpp"
#include "sync/kept_items.hpp"
#include "updates/update_check.hpp"

namespace kesa::app {
namespace {

net::AccountContext account_context(CommandContext& c) {
    AppState& state = c.state;
    return net::AccountContext{
        *state.db,
        *state.net,
        *state.key_path,
        // No pass before the answer: the sync loop's full run follows the wake.
        [&state] { state.wake_sync(); },
    };
}

CommandOutcome answer(const net::CommandAnswer& result) {
    if (!result)
        return std::unexpected(result.error().text);
    return answer_json(*result);
}

// Whether a successful call has bound the library to an account.
enum class Binds { No, Yes };

// Runs one server call with the account context and answers its result. Verification and
// sign-in (Binds::Yes) finish the onboarding without save_settings, which is where the
// autostart entry otherwise follows launchOnStartup: they answer the settings that follow it.
template <class Call>
CommandOutcome account_call(CommandContext& c, Binds binds, Call&& call) {
    return c.body([&]() -> CommandOutcome {
        auto ctx = account_context(c);
        net::CommandAnswer result = std::forward<Call>(call)(ctx);
        if (binds == Binds::Yes && result) {
            if (auto settings = apply_stored_launch_on_startup(c.state))
                return answer_json(store::local_settings_to_json(*settings));
        }
        return answer(result);
    });
}

CommandOutcome check_updates(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        auto info = updates::check_updates(*c.state.db, *c.state.net, c.state.portable);
        if (!info)
            return std::unexpected(info.error().text);
        return answer_json(updates::update_info_to_json(*info));
    });
}

CommandOutcome account_signin(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto email = TRY(c.args.text("email"));
    auto password = TRY(c.args.text("password"));
    return account_call(c, Binds::Yes, [&](net::AccountContext& ctx) {
        return net::account_signin(ctx, url, email, password);
    });
}

CommandOutcome account_signup(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto email = TRY(c.args.text("email"));
    auto password = TRY(c.args.text("password"));
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        return net::account_signup(ctx, url, email, password);
    });
}

CommandOutcome account_signup_verify(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto registration_ticket = TRY(c.args.text("registrationTicket"));
    auto code = TRY(c.args.text("code"));
    return account_call(c, Binds::Yes, [&](net::AccountContext& ctx) {
        return net::account_signup_verify(ctx, url, registration_ticket, code);
    });
}

CommandOutcome account_resend(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto ticket = TRY(c.args.text("ticket"));
    auto reset = TRY(c.args.boolean("reset"));
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        return net::account_resend(ctx, url, ticket, reset);
    });
}

CommandOutcome account_reset_request(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto email = TRY(c.args.text("email"));
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        return net::account_reset_request(ctx, url, email);
    });
}

CommandOutcome account_reset_confirm(CommandContext& c) {
    auto url = TRY(c.args.text("url"));
    auto reset_ticket = TRY(c.args.text("resetTicket"));
    auto code = TRY(c.args.text("code"));
    auto new_password = TRY(c.args.text("newPassword"));
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        return net::account_reset_confirm(ctx, url, reset_ticket, code, new_password);
    });
}

CommandOutcome account_devices(CommandContext& c) {
    return account_call(c, Binds::No, net::account_devices);
}

CommandOutcome account_revoke_device(CommandContext& c) {
    auto device_id = TRY(c.args.text("deviceId"));
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        return net::account_revoke_device(ctx, device_id);
    });
}

CommandOutcome account_signout(CommandContext& c) {
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        auto out = net::account_signout(ctx);
        // What a server refused was refused to this account: the next one is offered it all.
        if (out && c.state.sync)
            sync::forget_refusals(*c.state.sync);
        return out;
    });
}

CommandOutcome account_replace_key(CommandContext& c) {
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        auto out = net::account_replace_key(ctx);
        // The device signs in again, as after a sign-out.
        if (out && c.state.sync)
            sync::forget_refusals(*c.state.sync);
        return out;
    });
}

CommandOutcome check_server_health(CommandContext& c) {
    auto url = TRY(c.args.optional_text("url"));
    return account_call(c, Binds::No, [&](net::AccountContext& ctx) {
        return net::check_server_health_command(ctx, url);
    });
}

constexpr Wakes kNone{};
constexpr Wakes kSyncByBody{.sync = true, .by_body = true};

constexpr CommandDef kCommands[] = {
    {"check_updates", RunMode::Network, kNone, check_updates},
    {"account_signin", RunMode::Network, kSyncByBody, account_signin},
    {"account_signup", RunMode::Network, kNone, account_signup},
    {"account_signup_verify", RunMode::Network, kSyncByBody, account_signup_verify},
    {"account_resend", RunMode::Network, kNone, account_resend},
    {"account_reset_request", RunMode::Network, kNone, account_reset_request},
    {"account_reset_confirm", RunMode::Network, kNone, account_reset_confirm},
    {"account_devices", RunMode::Network, kNone, account_devices},
    {"account_revoke_device", RunMode::Network, kNone, account_revoke_device},
    {"account_signout", RunMode::Network, kSyncByBody, account_signout},
    {"account_replace_key", RunMode::Network, kSyncByBody, account_replace_key},
    {"check_server_health", RunMode::Network, kNone, check_server_health},
};

}  // namespace

std::span<const CommandDef> net_commands() {
    return kCommands;
}

}  // namespace kesa::app
