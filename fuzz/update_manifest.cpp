// The update manifest: any answer body of the manifest becomes an UpdateInfo or the
// answer's error, never a failure of the program.

#include "fuzz_support.hpp"
#include "net/json_request.hpp"
#include "updates/update_check.hpp"

using namespace kesa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body = fuzz::as_text(data, size);
    auto manifest = net::parse_answer_json(body);
    if (!manifest)
        return 0;
    for (bool portable : {false, true}) {
        // The body need not be an object: an array or a bare number reaches this call too, once
        // for each value of the flag.
        updates::UpdateInfo info =
            updates::build_update_info(*manifest, portable, "https://server.kesa.invalid");
        fuzz::require(info.is_portable == portable, "the portable flag is kept");
        fuzz::require(!info.update_available || info.latest_version.has_value(),
                      "an update has a version");
        Json shown = updates::update_info_to_json(info);
        // The key count holds whatever the manifest lacks, so a missing value may not drop its
        // key.
        fuzz::require(shown.size() == 8, "all eight keys are answered");
        (void)to_json_text(shown);
    }
    // The version reader gets the manifest's own version text and then the whole body; the results
    // are dropped, since returning at all is what is tested.
    if (manifest->is_object())
        if (const Json* version = find_member(*manifest, "versionName");
            version && version->is_string())
            (void)updates::parse_version_triple(version->get<std::string>());
    (void)updates::parse_version_triple(body);
    return 0;
}
