// A command job as the processing server answers its submit and its polls: the state that
// decides between waiting, failing and reading the result, and the result's proposal and
// transcript. The proposal is stored as sorted text and read again on a retry.
//
// Input: the body of a job answer.

#include "commands/command_exchange.hpp"
#include "fuzz_support.hpp"
#include "net/json_request.hpp"
#include "util/unicode.hpp"

using namespace kesa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto job = net::parse_answer_json(fuzz::as_text(data, size));
    if (!job)
        return 0;
    const commands::JobState state = commands::read_job_state(*job);
    if (state != commands::JobState::Failed) {
        const Json* text = find_member(*job, "state");
        fuzz::require(text != nullptr && text->is_string(), "a job that goes on has a text state");
    }
    const commands::JobResult result = commands::read_job_result(*job);
    fuzz::require(!result.proposal || result.has_result, "a proposal comes from a result");
    fuzz::require(unicode::trim_white_space(result.transcript) == result.transcript,
                  "the transcript is trimmed");
    if (result.proposal) {
        auto stored = parse_json(net::sorted_json_text(*result.proposal));
        fuzz::require(stored.has_value(), "the stored proposal reads");
        fuzz::require(net::sorted_json_text(*stored) == net::sorted_json_text(*result.proposal),
                      "the stored proposal reads as the one received");
    }
    return 0;
}
