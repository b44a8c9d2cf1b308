// The library store's commands: notes, the note list, attachments, settings and folders.

#include "app/commands.hpp"
#include "app/save_settings.hpp"
#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/note_document.hpp"
#include "store/note_list.hpp"
#include "store/notes.hpp"
#include "store/settings.hpp"

namespace kesa::app {
namespace {

CommandOutcome get_note(CommandContext& c) {
    auto id = TRY(c.args.text("id"));
    return c.body([&]() -> CommandOutcome {
        auto note = TRY(db(store::read_note_detail(*c.state.db, id)));
        // An unknown id is not an error: the empty result answers null, while a failed read has
        // already returned through TRY.
        return note ? answer_json(store::note_to_json(*note)) : answer_null();
    });
}

CommandOutcome save_note(CommandContext& c) {
    // All arguments, the optional base parts included, are decoded before the body runs, so a bad
    // one leaves the stored note as it was.
    auto save = TRY(decode_save_note(c.args));
    return c.body([&]() -> CommandOutcome {
        auto note = TRY(db(store::write_note(*c.state.db, save.id, save.title, save.folder_id,
                                             save.pinned, save.document, save.base)));
        c.state.wake_sync();
        // Answers the note that write_note returned and not the decoded input, so the page gets
        // the stored form.
        return answer_json(store::note_to_json(note));
    });
}

CommandOutcome create_note(CommandContext& c) {
    auto title = TRY(c.args.text("title"));
    auto folder_id = TRY(c.args.optional_text("folderId"));
    return c.body([&]() -> CommandOutcome {
        auto note = TRY(db(store::insert_new_note(*c.state.db, title, folder_id)));
        c.state.wake_sync();
        return answer_json(store::note_to_json(note));
    });
}

CommandOutcome set_note_deleted(CommandContext& c) {
    auto id = TRY(c.args.text("id"));
    auto deleted = TRY(c.args.boolean("deleted"));
    return c.body([&]() -> CommandOutcome {
        // The flag works both ways: true marks the note deleted and false takes the mark off
        // again. The wake is left to the kSync entry.
        TRY(db(store::set_note_deleted(*c.state.db, id, deleted)));
        return answer_null();
    });
}

CommandOutcome batch_notes(CommandContext& c) {
    auto ids = TRY(c.args.text_list("ids"));
    auto action = TRY(c.args.text("action"));
    auto folder_id = TRY(c.args.optional_text("folderId"));
    return c.body([&]() -> CommandOutcome {
        auto changed = TRY(db(store::apply_batch_note_action(*c.state.db, ids, action, folder_id)));
        // Given after each successful batch, even when the count is 0.
        c.state.wake_sync();
        // A negative count becomes 0 before the cast, because -1 as uint64_t would be
        // 18446744073709551615. A count of 3 stays 3.
        return answer_json(static_cast<uint64_t>(changed < 0 ? 0 : changed));
    });
}

CommandOutcome list_notes(CommandContext& c) {
    auto folder_id = TRY(c.args.optional_text("folderId"));
    auto query = TRY(c.args.optional_text("query"));
    auto trash = TRY(c.args.boolean("trash"));
    // Optional: only the first that many notes of the view (the start page's pinned notes).
    auto limit = TRY(c.args.optional_u32("limit"));
    // Zero is refused and not read as "no limit": leaving the argument out sets no limit, 0 is an
    // error and 1 is the smallest value accepted.
    if (limit && *limit == 0)
        return std::unexpected(c.args.invalid("limit", invalid_value(Json(0), "at least 1 note")));
    // Optional, for a list that draws only the rows on show: the rows skipped first; and, with
    // withCount true, the answer {"count","items","holds"}: the view's number of notes beside
    // the rows, and whether the note `holds` names is in the view.
    auto offset = TRY(c.args.optional_u32("offset")).value_or(0);
    // value_or stands outside TRY, so only an absent withCount becomes false; a value of the wrong
    // type still ends the command with an error.
    auto with_count = TRY(c.args.optional_record("withCount", [](const Json& value) {
                          return get_bool(value);
                      })).value_or(false);
    auto holds = TRY(c.args.optional_text("holds"));
    // The plain list has no field for the answer to holds, so the argument is refused without
    // withCount true instead of being silently ignored.
    if (holds && !with_count)
        return std::unexpected(
            c.args.invalid("holds", invalid_value(Json(*holds), "an answer with withCount true")));
    return c.body([&]() -> CommandOutcome {
        // The two calls take their last numbers in opposite order. With limit 20 and offset 40,
        // the window gets 40 then 20 and the plain list gets 20 then 40. Both return finished JSON
        // text.
        if (with_count)
            return db(store::note_list_window_json(*c.state.db, folder_id, query, trash, offset,
                                                   limit, holds));
        return db(store::note_list_json(*c.state.db, folder_id, query, trash, limit, offset));
    });
}

CommandOutcome delete_attachment(CommandContext& c) {
    auto attachment_id = TRY(c.args.text("attachmentId"));
    return c.body([&]() -> CommandOutcome {
        TRY(db(store::delete_attachment(*c.state.db, attachment_id)));
        return answer_null();
    });
}

CommandOutcome get_settings(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        auto settings = TRY(db(store::load_local_settings(*c.state.db)));
        return store::serialize_local_settings(settings);
    });
}

CommandOutcome save_settings(CommandContext& c) {
    auto settings = TRY(c.args.record("settings", store::decode_local_settings));
    return c.body([&]() -> CommandOutcome {
        // The qualified name picks the shared function and not this command of the same name. It
        // gets the whole state, wake functions included, and this body adds no wake. The answer is
        // the settings it returned, not the ones sent.
        auto saved = TRY(app::save_settings(c.state, settings));
        return store::serialize_local_settings(saved);
    });
}

CommandOutcome list_folders(CommandContext& c) {
    return c.body([&]() -> CommandOutcome {
        auto folders = TRY(db(store::list_folders(*c.state.db, false)));
        // Made an array at once, so that a library without folders answers an empty list.
        Json out = Json::array();
        for (const auto& folder : folders) out.push_back(store::folder_to_json(folder));
        return answer_json(out);
    });
}

CommandOutcome create_folder(CommandContext& c) {
    auto name = TRY(c.args.text("name"));
    return c.body([&]() -> CommandOutcome {
        // No wake call here, while rename_folder makes one: this entry is kSync and that one is
        // kSyncByBody. The body and its mark have to agree.
        auto folder = TRY(db(store::create_folder(*c.state.db, name)));
        return answer_json(store::folder_to_json(folder));
    });
}

CommandOutcome rename_folder(CommandContext& c) {
    auto id = TRY(c.args.text("id"));
    auto name = TRY(c.args.text("name"));
    return c.body([&]() -> CommandOutcome {
        auto folder = TRY(db(store::update_folder_name(*c.state.db, id, name)));
        c.state.wake_sync();
        return answer_json(store::folder_to_json(folder));
    });
}

CommandOutcome delete_folder(CommandContext& c) {
    auto id = TRY(c.args.text("id"));
    return c.body([&]() -> CommandOutcome {
        TRY(db(store::delete_folder(*c.state.db, id)));
        return answer_null();
    });
}

constexpr Wakes kNone{};
// For the entries whose bodies make no wake call; adding a call to one of them would signal sync
// twice.
constexpr Wakes kSync{.sync = true};
constexpr Wakes kSyncByBody{.sync = true, .by_body = true};
constexpr Wakes kBothByBody{.reminder = true, .sync = true, .by_body = true};

// Every entry is a plain call, so these bodies use neither the task pool nor the network pool.
constexpr CommandDef kCommands[] = {
    {"get_note", RunMode::Call, kNone, get_note},
    {"save_note", RunMode::Call, kSyncByBody, save_note},
    {"create_note", RunMode::Call, kSyncByBody, create_note},
    {"set_note_deleted", RunMode::Call, kSync, set_note_deleted},
    {"batch_notes", RunMode::Call, kSyncByBody, batch_notes},
    {"list_notes", RunMode::Call, kNone, list_notes},
    {"delete_attachment", RunMode::Call, kSync, delete_attachment},
    {"get_settings", RunMode::Call, kNone, get_settings},
    {"save_settings", RunMode::Call, kBothByBody, save_settings},
    {"list_folders", RunMode::Call, kNone, list_folders},
    {"create_folder", RunMode::Call, kSync, create_folder},
    {"rename_folder", RunMode::Call, kSyncByBody, rename_folder},
    {"delete_folder", RunMode::Call, kSync, delete_folder},
};

}  // namespace

// Fills the record in a fixed order and stops at the first failure, so with several bad arguments
// the earliest one read is reported. It stands outside the unnamed namespace, which lets other
// source files link to it.
ArgResult<SaveNoteArgs> decode_save_note(const Args& args) {
    SaveNoteArgs save;
    save.id = TRY(args.text("id"));
    save.title = TRY(args.text("title"));
    save.folder_id = TRY(args.optional_text("folderId"));
    save.pinned = TRY(args.boolean("pinned"));
    save.document = TRY(args.record("document", store::decode_note_document_arg));
    // Each part optional (absent: no base for that field).
    save.base.document = TRY(args.optional_record("baseDocument", store::decode_note_document_arg));
    save.base.title = TRY(args.optional_text("baseTitle"));
    // A note may have no folder, so this field needs three states: key absent (no base), null (the
    // base had no folder) and an id. Plain optional_text would merge the first two.
    save.base.folder_id = TRY(args.present_optional_text("baseFolderId"));
    // Stays empty when absent, so that a missing base is not mistaken for a base of false.
    save.base.pinned =
        TRY(args.optional_record("basePinned", [](const Json& value) { return get_bool(value); }));
    return save;
}

// Views the static table above without copying it, so callers can keep the span.
std::span<const CommandDef> store_commands() {
    return kCommands;
}

}  // namespace kesa::app
