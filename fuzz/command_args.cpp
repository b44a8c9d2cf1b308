// The argument decoding of every catalogue command, as the page's bridge delivers it: the input
// is a command name, a line feed and the argument text. Only the decoders run (the context is
// decode-only), so no body touches a library, a server or a microphone.

#include "app/app_state.hpp"
#include "app/catalogue.hpp"
#include "app/commands.hpp"
#include "fuzz_support.hpp"

using namespace kesa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos)
        return 0;
    const app::CommandDef* def = app::find_command(input.substr(0, line_end));
    if (!def)
        return 0;
    auto args = parse_json(input.substr(line_end + 1));
    if (!args)
        return 0;

    // No library, server or host; only an empty recording slot, which a memo stop whose
    // arguments fail still clears so that the microphone is freed.
    static app::AppState state = [] {
        app::AppState s;
        s.recorder = std::make_shared<app::RecorderSlot>();
        return s;
    }();
    app::CommandContext context(state, def->name, *args);
    context.decode_only = true;
    app::CommandOutcome outcome = def->handler(context);
    if (outcome) {
        fuzz::require(*outcome == "null", "decode-only runs no body");
        return 0;
    }
    const std::string& text = outcome.error();
    fuzz::require(text.starts_with("invalid args `"), "a decoding failure names the key");
    fuzz::require(
        text.find(std::string("for command `") + std::string(def->name) + "`") != std::string::npos,
        "a decoding failure names the command");
    return 0;
}
