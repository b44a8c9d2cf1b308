/*
 * Runs the account commands against the fixture's server and checks the answer a command returns,
 * the request the server recorded and the settings left in the database. Commands get a shared
 * context holding the database, the client, the key path and a callback that counts wake-ups. A
 * test builds its own fixture, so devices, keys and request logs do not carry over between tests.
 * Verification, sign-out and key replacement change the stored settings, and the tests reload
 * those from the database instead of relying on the command's answer. A scripted reply stands in
 * for the server's normal answer when a test needs a malformed or failing one.
 */
#include "net/accounts.hpp"

#include <gtest/gtest.h>

#include "crypto/device_key.hpp"
#include "net_fixture.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"

namespace kesa::net {
namespace {

using test::FakeReply;
using test::NetFixture;
using test::Scripted;

// Adds a database and an account context to the network fixture. The base is constructed first, so
// `dir`, `server` and `client` exist when these members are initialized.
struct AccountFixture : NetFixture {
    std::shared_ptr<store::Database> db = store::open_library_database(dir / "data").value();
    // Goes up once for each call of the context's callback. A refused verification or a failed key
    // replacement must leave it unchanged.
    int wakes = 0;
    // Must stay below `db` and `wakes`, because members are initialized in declaration order and
    // this one uses `db`. The callback captures `this`, so a copied or moved fixture would still
    // count on the old object.
    AccountContext ctx{*db, *client, client->key_path(), [this] { ++wakes; }};

    store::LocalSettings settings() { return store::load_local_settings(*db).value(); }
    // Walks backwards from the newest request, so a path that was hit several times gives its
    // latest body. A path that was not requested gives a null Json. The list is kept in a local
    // because `rbegin` and `rend` must come from the same container.
    Json last_body(const std::string& path) {
        auto requests = server.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->path == path)
                return it->json();
        return nullptr;
    }
    // Searches like `last_body` but returns the text unparsed, which lets a test check the order
    // of the members as sent. An unknown path gives an empty string.
    std::string last_raw_body(const std::string& path) {
        auto requests = server.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->path == path)
                return it->body;
        return "";
    }
    // Folds success and failure into one string so that a single comparison covers both: a JSON
    // `true` becomes "true", an error becomes "error: " plus its text.
    std::string answer_text(const CommandAnswer& a) {
        return a ? to_json_text(*a) : "error: " + a.error().text;
    }

    // Signs up and verifies an account; the saved settings.
    store::LocalSettings sign_up(const std::string& email = "alice@example.com") {
        auto ticket = account_signup(ctx, server.origin(), email, "correct horse battery");
        // Throws instead of using ASSERT_TRUE, because the fatal gtest macros only work in
        // functions that return void.
        if (!ticket)
            throw std::runtime_error(ticket.error().text);
        // The server is asked directly for the code it issued for this ticket.
        auto code = server.code_for(ticket->get<std::string>()).value();
        auto verified =
            account_signup_verify(ctx, server.origin(), ticket->get<std::string>(), code);
        if (!verified)
            throw std::runtime_error(verified.error().text);
        return settings();
    }
};

TEST(Accounts, SignUpVerifySignInAndResetEndToEnd) {
    AccountFixture f;
    // The leading space and the three slashes must be removed by the commands: the saved
    // `server_url` is later compared with the bare origin.
    const std::string url = " " + f.server.origin() + "///";
    // The email and the password are treated differently. The address goes out trimmed and in
    // lower case, while the password keeps its outer spaces, since they are part of the secret.
    auto ticket = account_signup(f.ctx, url, " Alice@Example.COM ", " pass word ");
    ASSERT_TRUE(ticket) << ticket.error().text;
    ASSERT_TRUE(ticket->is_string());
    Json signup = f.last_body("/v1/accounts/signup");
    EXPECT_EQ(signup["email"], "alice@example.com");
    EXPECT_EQ(signup["password"], " pass word ");
    EXPECT_EQ(f.settings(), store::load_local_settings(*f.db).value());
    // Sign-up alone binds no device; the id is stored only once the code has been verified.
    EXPECT_TRUE(f.settings().device_id.empty());

    // The last argument picks the kind of ticket: false resends a sign-up code, true (used further
    // down) a password reset code.
    EXPECT_EQ(f.answer_text(account_resend(f.ctx, url, ticket->get<std::string>(), false)), "true");
    auto code = f.server.code_for(ticket->get<std::string>()).value();
    // The code is padded with spaces here, and the check below expects the bare code in the
    // request, so the command trims it.
    auto verified = account_signup_verify(f.ctx, url, ticket->get<std::string>(), " " + code + " ");
    ASSERT_TRUE(verified) << verified.error().text;
    EXPECT_EQ(f.last_body("/v1/accounts/signup/verify")["code"], code);
    auto s = f.settings();
    EXPECT_EQ(s.server_url, f.server.origin());
    EXPECT_EQ(s.account_email, "alice@example.com");
    EXPECT_FALSE(s.device_id.empty());
    EXPECT_FALSE(s.account_id.empty());
    EXPECT_TRUE(s.setup_completed);
    // A successful verification answers with the settings as they were just saved, in their JSON
    // form.
    EXPECT_EQ(*verified, store::local_settings_to_json(s));
    // Sign-up, resend and verification together cause exactly one wake-up.
    EXPECT_EQ(f.wakes, 1);
    auto first_device = s.device_id;

    // Password reset, then a sign-in with the new password finds the same device (same key).
    auto reset = account_reset_request(f.ctx, url, "ALICE@example.com");
    ASSERT_TRUE(reset) << reset.error().text;
    EXPECT_EQ(f.last_body("/v1/accounts/password-reset/request")["email"], "alice@example.com");
    EXPECT_EQ(f.answer_text(account_resend(f.ctx, url, reset->get<std::string>(), true)), "true");
    auto reset_code = f.server.code_for(reset->get<std::string>()).value();
    EXPECT_EQ(f.answer_text(account_reset_confirm(f.ctx, url, reset->get<std::string>(), reset_code,
                                                  "new password 123")),
              "true");
    // After the reset the old password must fail, which shows that the confirmation really
    // replaced it on the server.
    EXPECT_EQ(
        f.answer_text(account_signin(f.ctx, url, "alice@example.com", "correct horse battery")),
        "error: server returned 401: invalid_credentials");
    auto signed_in = account_signin(f.ctx, url, "alice@example.com", "new password 123");
    ASSERT_TRUE(signed_in) << signed_in.error().text;
    EXPECT_EQ(f.settings().device_id, first_device);
}

TEST(Accounts, SignInSendsItsFieldsInKeyOrder) {
    AccountFixture f;
    f.server.add_account("bob@example.com", "pw");
    auto s = f.settings();
    // An empty name makes the expected body independent of whatever default name the settings
    // hold.
    s.device_name = "";
    ASSERT_TRUE(store::save_local_settings(*f.db, s));
    ASSERT_TRUE(account_signin(f.ctx, f.server.origin(), "bob@example.com", "pw"));
    std::string body = f.last_raw_body("/v1/accounts/signin");
    // Only the start is compared, up to the opening quote of the `proofTicket` value, because the
    // ticket itself comes from the server. The prefix fixes the alphabetical order of the five
    // members.
    EXPECT_TRUE(body.starts_with(
        R"({"deviceName":"","email":"bob@example.com","password":"pw","platform":"linux","proofTicket":")"))
        << body;
}

TEST(Accounts, AnswersWithMissingMembers) {
    struct Case {
        const char* name;
        const char* path;
        FakeReply reply;
        const char* expected;
    };
    // Account_signup also calls the proof endpoint, so a bad proof answer surfaces as the
    // sign-up's own error. The wording differs by step: a missing ticket in the sign-up answer
    // reads "Missing registrationTicket", while a missing proof member reads "invalid response:
    // missing ...".
    const Case cases[] = {
        {"signup 204", "/v1/accounts/signup", FakeReply::empty(204),
         "error: Missing registrationTicket"},
        {"proof without nonce", "/v1/accounts/proof",
         FakeReply::json(200, Json{{"proofTicket", "p"}}),
         "error: invalid response: missing nonce"},
        {"proof without ticket", "/v1/accounts/proof", FakeReply::json(200, Json{{"nonce", "n"}}),
         "error: invalid response: missing proofTicket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture f;
        f.server.script("POST", c.path, Scripted{.reply = c.reply});
        EXPECT_EQ(f.answer_text(account_signup(f.ctx, f.server.origin(), "a@b.c", "pw")),
                  c.expected);
    }

    AccountFixture f;
    f.server.script("POST", "/v1/accounts/password-reset/request",
                    Scripted{.reply = FakeReply::json(200, Json::object())});
    EXPECT_EQ(f.answer_text(account_reset_request(f.ctx, f.server.origin(), "a@b.c")),
              "error: Missing resetTicket");
    // Resending needs nothing from the answer, so an empty 204 counts as success. The ticket " t "
    // is sent with its spaces, unlike the verification code, which is trimmed.
    f.server.script("POST", "/v1/accounts/signup/resend", Scripted{.reply = FakeReply::empty(204)});
    EXPECT_EQ(f.answer_text(account_resend(f.ctx, f.server.origin(), " t ", false)), "true");
    EXPECT_EQ(f.last_body("/v1/accounts/signup/resend")["registrationTicket"], " t ");
}

TEST(Accounts, VerificationAnswersAreCheckedBeforeAnythingIsSaved) {
    struct Case {
        const char* name;
        Json answer;
        const char* expected;  // error text, or "" for success
        // Read only for rows that succeed, so the failing rows can leave it null.
        const char* stored_email;
    };
    // A member of the wrong type counts as missing, as with the numeric `accountId` 5. The email
    // is optional: verification takes no email argument to fall back on, so an answer without one
    // stores an empty address.
    const Case cases[] = {
        {"no email", Json{{"accountId", "a1"}, {"deviceId", "d1"}}, "", ""},
        {"account id a number", Json{{"accountId", 5}, {"deviceId", "d1"}}, "Missing accountId",
         nullptr},
        {"no device id", Json{{"accountId", "a1"}, {"email", "x@y"}}, "Missing deviceId", nullptr},
        {"not an object", Json::array(), "Missing accountId", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture f;
        auto before = f.settings();
        f.server.script("POST", "/v1/accounts/signup/verify",
                        Scripted{.reply = FakeReply::json(200, c.answer)});
        auto r = account_signup_verify(f.ctx, f.server.origin(), "ticket", "1");
        // Tests the first character, so an empty `expected` selects the success branch.
        if (*c.expected) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.expected);
            // Compares the whole settings object, so a half-finished save, such as an account id
            // without a device id, would be caught.
            EXPECT_EQ(f.settings(), before);
            EXPECT_EQ(f.wakes, 0);
        } else {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(f.settings().account_email, c.stored_email);
        }
    }

    // A sign-in answer without "email" stores the argument exactly as given.
    AccountFixture f;
    f.server.add_account("carol@example.com", "pw");
    f.server.script(
        "POST", "/v1/accounts/signin",
        Scripted{.reply = FakeReply::json(200, Json{{"accountId", "a"}, {"deviceId", "d"}})});
    ASSERT_TRUE(account_signin(f.ctx, f.server.origin(), " Carol@Example.com ", "pw"));
    EXPECT_EQ(f.settings().account_email, " Carol@Example.com ");
}

TEST(Accounts, DevicesRevokeAndSignOut) {
    AccountFixture f;
    auto mine = f.sign_up();
    // A second computer signs in to the same account with its own key.
    auto other_client = f.make_client(f.options(f.server.origin(), ""), "other.key");
    // The result is the second device's id, used below as the one to revoke.
    auto other = f.sign_in_device(*other_client, "alice@example.com", "correct horse battery");

    auto list = account_devices(f.ctx);
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].begin().key(), "deviceId");

    // Empties the log so that the check after the refused revocation sees only requests made by
    // that call.
    f.server.clear_requests();
    // The device's own id is refused locally, before anything is sent. Sign-out is the path for
    // this device because it also updates the stored settings.
    EXPECT_EQ(f.answer_text(account_revoke_device(f.ctx, mine.device_id)),
              "error: Use sign out for this device");
    EXPECT_TRUE(f.server.requests().empty());
    auto after = account_revoke_device(f.ctx, other);
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(f.server.count("DELETE", "/v1/accounts/devices/" + other), 1u);
    // After the DELETE the command reads the account again, so the returned list already shows the
    // revocation.
    EXPECT_EQ(f.server.count("GET", "/v1/accounts/me"), 1u);
    // A revoked device stays in the list with `revokedAt` filled in. For `other` both sides are
    // false, for the remaining device both are true.
    for (const auto& d : *after)
        EXPECT_EQ(d["revokedAt"].is_null(), d["deviceId"] != other) << to_json_text(d);

    auto out = account_signout(f.ctx);
    ASSERT_TRUE(out) << out.error().text;
    auto s = f.settings();
    // Sign-out clears the device id and the processing consent but keeps the account id, email,
    // server address and the setup flag.
    EXPECT_TRUE(s.device_id.empty());
    EXPECT_FALSE(s.processing_consent);
    EXPECT_EQ(s.account_id, mine.account_id);
    EXPECT_EQ(s.account_email, mine.account_email);
    EXPECT_EQ(s.server_url, mine.server_url);
    EXPECT_TRUE(s.setup_completed);
    EXPECT_EQ(f.server.count("POST", "/v1/accounts/signout"), 1u);

    f.server.clear_requests();
    // With no device id stored, the command produces the 401 text itself; the empty request log
    // proves that no server was asked.
    EXPECT_EQ(f.answer_text(account_devices(f.ctx)), "error: server returned 401: not_signed_in");
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(Accounts, SignOutWithTheServerGone) {
    AccountFixture f;
    auto s = f.settings();
    s.server_url = test::unreachable_origin();
    s.device_id = "dev-1";
    ASSERT_TRUE(store::save_local_settings(*f.db, s));
    // Signing out must succeed locally even when the server cannot be reached, otherwise an
    // offline device could not be unbound.
    auto out = account_signout(f.ctx);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(f.settings().device_id.empty());
    EXPECT_FALSE(f.settings().processing_consent);
    EXPECT_EQ(f.wakes, 1);
}

TEST(Accounts, ReplaceKeyMakesANewKeyAndUnbinds) {
    AccountFixture f;
    // The public half is enough to tell whether the key pair changed.
    auto before =
        crypto::device_public_key_spki(f.ctx.key_path, f.client->key_protection()).value();
    auto s = f.settings();
    // A made-up id is enough, because replacing the key sends no request.
    s.device_id = "dev-1";
    ASSERT_TRUE(store::save_local_settings(*f.db, s));
    EXPECT_EQ(f.answer_text(account_replace_key(f.ctx)), "true");
    EXPECT_NE(crypto::device_public_key_spki(f.ctx.key_path, f.client->key_protection()).value(),
              before);
    EXPECT_TRUE(f.settings().device_id.empty());
    EXPECT_EQ(f.wakes, 1);
    EXPECT_TRUE(f.server.requests().empty());

    // When the new key cannot be stored the command says so and changes nothing.
    s.device_id = "dev-2";
    ASSERT_TRUE(store::save_local_settings(*f.db, s));
    // A directory at the temporary path stops the new key from being written there, which forces
    // the io error.
    std::filesystem::create_directories(crypto::temporary_key_path(f.ctx.key_path));
    auto r = account_replace_key(f.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("io error: ")) << r.error().text;
    // The device id survives the failure, so the key must be stored before the binding is cleared.
    // Clearing first would unbind a device whose old key is still in place.
    EXPECT_EQ(f.settings().device_id, "dev-2");
    EXPECT_EQ(f.wakes, 1);
}

TEST(AccountDevices, ReadsBothFormsAndSkipsTheRest) {
    AccountFixture f;
    auto mine = f.sign_up();
    // Of the seven entries only "a" and "d" survive. A device may be an object or an array of
    // exactly five values in the order id, created, revoked, name, platform. "b" lacks members,
    // "c" is a plain string, "e" has four values, "f" has six and "g" has a number as its name.
    // Unknown members such as `extra` are dropped, an absent platform becomes null, and
    // `createdAt` is written as a floating-point number, so 1700000000 turns into 1700000000.0.
    f.server.script("GET", "/v1/accounts/me",
                    Scripted{.reply = FakeReply::json(200, Json::parse(R"({"devices": [
        {"deviceId": "a", "createdAt": 1700000000, "revokedAt": null, "name": "Laptop", "extra": 1},
        {"deviceId": "b"},
        "c",
        ["d", 1.5, null, "Phone", null],
        ["e", 1, null, "x"],
        ["f", 1, null, "x", null, 6],
        {"deviceId": "g", "createdAt": 2, "name": 5}
    ]})"))});
    auto list = account_devices(f.ctx);
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_EQ(
        to_json_text(*list),
        R"([{"deviceId":"a","createdAt":1700000000.0,"revokedAt":null,"name":"Laptop","platform":null},)"
        R"({"deviceId":"d","createdAt":1.5,"revokedAt":null,"name":"Phone","platform":null}])");

    // An absent `devices` member is an error, while an empty array is a valid answer meaning no
    // devices.
    f.server.script("GET", "/v1/accounts/me",
                    Scripted{.reply = FakeReply::json(200, Json::object())});
    EXPECT_EQ(f.answer_text(account_devices(f.ctx)), "error: invalid response: missing devices");
    f.server.script("GET", "/v1/accounts/me",
                    Scripted{.reply = FakeReply::json(200, Json{{"devices", Json::array()}})});
    EXPECT_EQ(f.answer_text(account_devices(f.ctx)), "[]");
}

TEST(Accounts, RevokedIdIsOnePercentEncodedSegment) {
    AccountFixture f;
    f.sign_up();
    f.server.script("DELETE", "/v1/accounts/devices/.*", Scripted{.reply = FakeReply::empty(204)});
    ASSERT_TRUE(account_revoke_device(f.ctx, "a/b c?d"));
    // The last request is the re-read of the device list, so the DELETE is the one before it, at
    // `size() - 2`.
    EXPECT_EQ(f.server.requests().back().method, "GET");
    auto requests = f.server.requests();
    // The slash, the space and the question mark are all escaped. Left raw, the slash would add a
    // path segment and the question mark would start a query.
    EXPECT_EQ(requests[requests.size() - 2].target, "/v1/accounts/devices/a%2Fb%20c%3Fd");
    // Percent-encoding leaves dots alone, and ".." as a segment means the parent path, so this id
    // has to be refused outright.
    EXPECT_EQ(f.answer_text(account_revoke_device(f.ctx, "..")), "error: invalid device id");
}

TEST(Accounts, EmailRuleLowersFullyAndTrims) {
    // The no-break space in front is trimmed like ordinary white space. Lowering follows the
    // Unicode rules for context: the capital sigma ending the word becomes the final form U+03C2,
    // not U+03C3.
    EXPECT_EQ(email_rule("\u00a0 \u039f\u0394\u039f\u03a3@Example.COM \t"),
              "\u03bf\u03b4\u03bf\u03c2@example.com");
    EXPECT_EQ(base_url_rule("  https://a.example//  "), "https://a.example");
    EXPECT_EQ(base_url_rule("https://a.example/ //"), "https://a.example/ ");
}

}  // namespace
}  // namespace kesa::net
