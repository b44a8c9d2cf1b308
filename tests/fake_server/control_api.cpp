/*
 * Adds the /__fake/ routes, through which a test steers the fake server over HTTP and reads back
 * what it recorded. The handlers check the JSON they need or fill in defaults, hand the work to
 * the server or to the command job helpers, and turn the outcome into a reply. They ask for no
 * token and take no lock themselves.
 */
#include "fake_server/server_api.hpp"

namespace kesa::test {

void install_control_api(FakeServer& server) {
    FakeServer* srv = &server;
    server.route("POST", "/__fake/script", [srv](const FakeRequest& r) {
        Json j = r.json();
        if (!j.is_object() || !j.contains("method") || !j.contains("path"))
            return FakeReply::error(400, "method and path required");
        Scripted s;
        s.reply.status = j.value("status", 200);
        if (j.contains("body")) {
            const Json& body = j["body"];
            // A string is sent as JSON text, quotes included, unless rawBody is true: "hi" goes
            // out as a quoted string by default and as the bare hi with rawBody. That is how a
            // body that isn't valid JSON can be scripted. For other types rawBody has no effect.
            s.reply.body = body.is_string() && j.value("rawBody", false) ? body.get<std::string>()
                                                                         : to_json_text(body);
        }
        if (j.contains("contentType"))
            s.reply.content_type = j["contentType"].get<std::string>();
        s.delay_ms = j.value("delayMs", 0);
        // A script that doesn't say otherwise is set for one use, with no delay.
        s.times = j.value("times", 1);
        s.pass_through = j.value("passThrough", false);
        std::string fault = j.value("fault", std::string("none"));
        // An unknown fault name counts as none, so a misspelt one gives an ordinary reply.
        s.fault = fault == "reset"  ? Fault::ResetMidBody
                  : fault == "gzip" ? Fault::Gzip
                                    : Fault::None;
        srv->script(j["method"].get<std::string>(), j["path"].get<std::string>(), s);
        return FakeReply::json(200, Json{{"ok", true}});
    });
    server.route("DELETE", "/__fake/scripts", [srv](const FakeRequest&) {
        srv->clear_scripts();
        return FakeReply::empty(204);
    });
    server.route("GET", "/__fake/requests", [srv](const FakeRequest&) {
        Json list = Json::array();
        for (const auto& r : srv->requests()) {
            // The control calls are left out, so a test sees only its client's traffic and its own
            // reads don't change the list.
            if (r.path.starts_with("/__fake/"))
                continue;
            // Bodies such as audio uploads can hold bytes that aren't valid UTF-8, which JSON text
            // can't carry, so they are cleaned first.
            list.push_back(
                Json{{"method", r.method}, {"path", r.path}, {"body", sanitize_utf8(r.body)}});
        }
        return FakeReply::json(200, list);
    });
    server.route("DELETE", "/__fake/requests", [srv](const FakeRequest&) {
        srv->clear_requests();
        return FakeReply::empty(204);
    });
    server.route("GET", "/__fake/code", [srv](const FakeRequest& r) {
        auto code = srv->code_for(r.param("ticket").value_or(""));
        if (!code)
            return FakeReply::error(404, "unknown_ticket");
        return FakeReply::json(200, Json{{"code", *code}});
    });
    server.route("PUT", "/__fake/manifest", [srv](const FakeRequest& r) {
        Json j = r.json();
        // A null body is passed on as no manifest at all, which differs from a manifest whose
        // value is null. The platform is linux unless the query names another.
        srv->set_manifest(j.is_null() ? std::nullopt : std::optional<Json>(j),
                          r.param("platform").value_or("linux"));
        return FakeReply::empty(204);
    });
    server.route("PUT", "/__fake/health", [srv](const FakeRequest& r) {
        srv->set_health(r.json());
        return FakeReply::empty(204);
    });
    server.route("POST", "/__fake/sync/items", [srv](const FakeRequest& r) {
        Json j = r.json();
        // The types are checked along with the presence, because get<std::string>() throws on any
        // other type.
        if (!j.is_object() || !j.contains("email") || !j["email"].is_string() ||
            !j.contains("item") || !j["item"].is_object())
            return FakeReply::error(400, "email and item required");
        // Looked up before the item's fields are checked, so an unknown account gets 404 even when
        // the item is incomplete.
        auto account = srv->account(j["email"].get<std::string>());
        if (!account)
            return FakeReply::error(404, "unknown_account");
        const Json& item = j["item"];
        if (!item.contains("entityType") || !item["entityType"].is_string() ||
            !item.contains("entityId") || !item["entityId"].is_string() ||
            !item.contains("baseRevision") || !item["baseRevision"].is_number_integer())
            return FakeReply::error(400, "entityType, entityId and baseRevision required");
        // The default origin makes the item look like the work of some other device. An
        // originDeviceId that isn't a string is treated as missing.
        std::string origin = j.contains("originDeviceId") && j["originDeviceId"].is_string()
                                 ? j["originDeviceId"].get<std::string>()
                                 : std::string("fake-other-device");
        // A device's change is built on a revision: one built on an older one than the server's
        // would overwrite what was pushed since, so it is refused as a push refuses it.
        auto seq = srv->put_sync_item_on_base(account->account_id, item, origin);
        // The refusal carries the server's own item, so the caller can see what its change has to
        // be built on.
        if (!seq)
            return FakeReply::json(
                409, Json{{"detail", "revision_conflict"}, {"serverItem", seq.error()}});
        return FakeReply::json(200, Json{{"seq", *seq}});
    });
    server.route("GET", "/__fake/sync/items", [srv](const FakeRequest& r) {
        auto account = srv->account(r.param("email").value_or(""));
        if (!account)
            return FakeReply::error(404, "unknown_account");
        Json list = Json::array();
        for (auto& item : srv->sync_log(account->account_id)) list.push_back(item);
        return FakeReply::json(200, list);
    });
    server.route("POST", "/__fake/accounts", [srv](const FakeRequest& r) {
        Json j = r.json();
        if (!j.is_object() || !j.contains("email") || !j.contains("password"))
            return FakeReply::error(400, "email and password required");
        auto id = srv->add_account(j["email"].get<std::string>(), j["password"].get<std::string>());
        return FakeReply::json(200, Json{{"accountId", id}});
    });
    server.route("POST", "/__fake/command-jobs", [srv](const FakeRequest& r) {
        // Checked in full before it is queued, so a malformed script never reaches a job.
        auto script = job_script_from_json(r.json());
        if (!script)
            return FakeReply::error(400, "steps and result expected");
        queue_command_job(*srv, std::move(*script));
        return FakeReply::empty(204);
    });
    server.route("GET", "/__fake/command-jobs", [srv](const FakeRequest&) {
        Json list = Json::array();
        // Works on a copy of the jobs taken under the lock, so requests arriving meanwhile neither
        // disturb the loop nor show up in its list.
        for (const auto& job : command_jobs(*srv)) list.push_back(command_job_json(job));
        return FakeReply::json(200, list);
    });
}

}  // namespace kesa::test
