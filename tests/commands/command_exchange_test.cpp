// How a job answer is read: its state, and the proposal and transcript of its result.
#include <gtest/gtest.h>

#include "commands/command_exchange.hpp"

namespace kesa::commands::test {
namespace {

// State and result are read independently. A state that is unknown, not text, or not inside an
// object counts as failed, while a queued or running job is pending.
TEST(JobAnswer, StateAndResultAreReadTheSameWayByEveryCaller) {
    // A result counts as present when its key exists, even with the value null. A null proposal is
    // likewise a proposal, written "null", unlike a missing one. The transcript loses its outer
    // spaces, the no-break space included, and is empty when it is not text.
    const struct {
        const char* job;
        JobState state;
        bool has_result;
        const char* proposal;  // nullptr: none
        const char* transcript;
    } cases[] = {
        {R"({"state":"completed","result":{"proposal":{"a":1},"transcript":" hi\u00a0"}})",
         JobState::Completed, true, R"({"a":1})", "hi"},
        {R"({"state":"queued"})", JobState::Pending, false, nullptr, ""},
        {R"({"state":"running","result":null})", JobState::Pending, true, nullptr, ""},
        {R"({"state":"cancelled"})", JobState::Failed, false, nullptr, ""},
        {R"({"state":1})", JobState::Failed, false, nullptr, ""},
        {R"(["completed"])", JobState::Failed, false, nullptr, ""},
        {R"({"state":"completed","result":[{"proposal":1}]})", JobState::Completed, true, nullptr,
         ""},
        {R"({"state":"completed","result":{"proposal":null,"transcript":5}})",
         JobState::Completed, true, "null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        auto job = parse_json(c.job);
        ASSERT_TRUE(job);
        EXPECT_EQ(read_job_state(*job), c.state);
        const JobResult result = read_job_result(*job);
        EXPECT_EQ(result.has_result, c.has_result);
        // Must be fatal: the text comparison below dereferences the proposal.
        ASSERT_EQ(result.proposal.has_value(), c.proposal != nullptr);
        if (c.proposal) {
            EXPECT_EQ(to_json_text(*result.proposal), c.proposal);
        }
        EXPECT_EQ(result.transcript, c.transcript);
    }
}

}  // namespace
}  // namespace kesa::commands::test
