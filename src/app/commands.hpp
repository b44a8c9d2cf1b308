// What the per-subsystem command files share: the call's context, the answer helpers and the
// tables each file contributes to the catalogue. Internal to src/app.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/args.hpp"
#include "app/catalogue.hpp"
#include "store/database.hpp"
#include "store/notes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::app {

class CommandContext {
  public:
    CommandContext(AppState& state, std::string_view name, const Json& args)
        : state(state), name(name), args(name, args) {}

    AppState& state;
    std::string_view name;
    Args args;
    // Set where only the decoders are under test (the argument fuzzer): body() then answers
    // null without running, and the state is never touched.
    bool decode_only = false;

    // For a body whose answer comes later, from another thread: defer() takes the finisher,
    // which must then be called exactly once with the outcome (the wakes and the reply follow
    // it); what the body returns is dropped. The dispatcher sets finish_later for every call.
    using Finish = std::function<void(CommandOutcome)>;
    Finish finish_later;
    Finish defer() {
        deferred_ = true;
        return std::move(finish_later);
    }
    bool deferred() const { return deferred_; }

    // Runs the body. Call it after the arguments are decoded.
    template <class Body>
    CommandOutcome body(Body&& run) {
        if (decode_only)
            return std::string("null");
        return std::forward<Body>(run)();
    }

  private:
    bool deferred_ = false;
};

// Answers.
inline CommandOutcome answer_json(const Json& value) {
    return to_json_text(value);
}
inline CommandOutcome answer_null() {
    return std::string("null");
}
inline CommandOutcome answer_bool(bool value) {
    return std::string(value ? "true" : "false");
}

// A database result with the database's error text as the failure.
template <class T>
std::expected<T, std::string> db(store::DbResult<T> result) {
    if (!result)
        return std::unexpected(store::sql_error_message(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A result whose error type is kesa::Error.
template <class T>
std::expected<T, std::string> plain(std::expected<T, Error> result) {
    if (!result)
        return std::unexpected(std::move(result.error().text));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The arguments of save_note, decoded: also what a kept save holds (kept_saves.hpp).
struct SaveNoteArgs {
    std::string id;
    std::string title;
    std::optional<std::string> folder_id;
    bool pinned = false;
    store::NoteDocument document;
    store::SaveBase base;  // what the editor built the save on, each part optional
};
ArgResult<SaveNoteArgs> decode_save_note(const Args& args);

// Each subsystem's commands, in catalogue order.
std::span<const CommandDef> store_commands();
std::span<const CommandDef> calendar_commands();
std::span<const CommandDef> app_commands();
std::span<const CommandDef> capture_commands();
std::span<const CommandDef> net_commands();
std::span<const CommandDef> sync_commands();
std::span<const CommandDef> backup_commands();

}  // namespace kesa::app
