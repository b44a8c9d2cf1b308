// The settings reader: the stored row and the save_settings argument, in both forms.

#include "fuzz_support.hpp"
#include "store/settings.hpp"

using namespace kesa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    auto settings = store::parse_local_settings_json(text);
    if (settings) {
        // The writer's text has to pass the same reader and give equal settings, so a value lost
        // or altered in writing stops the run.
        std::string written = store::serialize_local_settings(*settings);
        auto again = store::parse_local_settings_json(written);
        fuzz::require(again && *again == *settings, "written settings read back the same");
    } else {
        fuzz::require(!settings.error().message.empty(), "a failure has a message");
    }
    if (auto value = parse_json(text)) {
        // The two forms are compared just when both readers accept the text; either may refuse
        // what the other takes.
        auto decoded = store::decode_local_settings(*value);
        if (decoded && settings)
            fuzz::require(*decoded == *settings, "argument and stored forms agree");
    }
    // The host is present here even for empty input.
    std::optional<std::string> host{std::string(text)};
    std::string name = store::device_name_from_host(host);
    fuzz::require(!name.empty(), "a device name is never empty");
    return 0;
}
