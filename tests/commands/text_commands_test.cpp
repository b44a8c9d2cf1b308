// Typed commands and answers against the fake server: the job exchange (no poll for a job
// completed at once, failed jobs, request failures and their states, the poll limit,
// cancellation), the metadata as sent, and answers that raise the generation.
#include <gtest/gtest.h>

#include <thread>

#include "commands/command_exchange.hpp"
#include "commands/command_history.hpp"
#include "commands/text_commands.hpp"
#include "pipeline_fixture.hpp"

namespace kesa::commands::test {
namespace {

using kesa::test::job_after_polls;
using kesa::test::job_completed;
using kesa::test::job_failing;

TEST_F(PipelineTest, CompletedAtOnceIsReadWithoutAPollAndAcknowledged) {
    queue(job_completed(result_with(proposal_of(2))));
    auto r = submit_text_command(services, "  buy milk\n");
    ASSERT_TRUE(r) << r.error();
    // The server sent no transcript, so this is the typed text with its outer spaces and line
    // break removed.
    EXPECT_EQ(r->transcript, "buy milk");
    ASSERT_TRUE(std::holds_alternative<actions::Receipt>(r->outcome));
    EXPECT_EQ(std::get<actions::Receipt>(r->outcome).changes.size(), 2u);
    EXPECT_EQ(r->displayChanges.size(), 2u);
    EXPECT_EQ(r->displayChanges[0].action, "create");
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(acks(), 1u);
    EXPECT_EQ(state_of(r->commandId), "completed");
    // One command wakes each service once, even though it made two changes.
    EXPECT_EQ(reminder_wakes, 1);
    EXPECT_EQ(sync_wakes, 1);
    // The hidden note carries the trimmed words; it is no note of the user's.
    EXPECT_EQ(text("SELECT n.title||'|'||t.body||'|'||t.original_transcript FROM notes n JOIN "
                   "note_text t ON t.note_id=n.id WHERE n.kind='COMMAND'"),
              "buy milk|buy milk|buy milk");
    auto job = kesa::test::command_job(net.server, r->commandId);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->acks, (std::vector<int64_t>{1}));
}

// Each case checks that the text returned to the caller is also the one stored in the row. A 503
// or 429 leaves the command waiting for the connection, while a 400 or a failed job ends it as
// failed, whether the answer came to the request or to a poll.
TEST_F(PipelineTest, RequestAndJobFailuresBecomeStates) {
    struct Case {
        const char* name;
        JobScript script;
        const char* answer;
        const char* state;
        size_t polls;
    };
    JobStep failed;
    failed.state = "failed";
    JobStep no_state;
    // The body replaces the usual answer and has no state field, which must be treated like a
    // failed job and not polled further.
    no_state.raw_body = Json{{"id", "x"}};
    JobStep queued;
    queued.state = "queued";
    JobStep poll_503;
    poll_503.status = 503;
    poll_503.detail = "busy";
    JobStep poll_400;
    poll_400.status = 400;
    poll_400.detail = "bad_job";
    const Case cases[] = {
        {"job failed", JobScript{{failed}, std::nullopt}, "Command processing failed", "failed", 0},
        {"no state", JobScript{{no_state}, std::nullopt}, "Command processing failed", "failed", 0},
        {"request 503", job_failing(503, "overloaded"), "server returned 503: overloaded",
         "waiting_connection", 0},
        {"request 429", job_failing(429, "slow_down"), "server returned 429: slow_down",
         "waiting_connection", 0},
        {"request 400", job_failing(400, "bad_request"), "server returned 400: bad_request",
         "failed", 0},
        {"poll 503", JobScript{{queued, poll_503}, std::nullopt}, "server returned 503: busy",
         "waiting_connection", 1},
        {"poll 400", JobScript{{queued, poll_400}, std::nullopt}, "server returned 400: bad_job",
         "failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves just the row of the current case, which only_command_id relies on; the request
        // log is emptied for the same reason, so that the counts start at zero.
        run("DELETE FROM commands");
        net.server.clear_requests();
        queue(c.script);
        auto r = submit_text_command(services, "hello");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.answer);
        const std::string id = only_command_id();
        EXPECT_EQ(state_of(id), c.state);
        EXPECT_EQ(error_of(id), c.answer);
        EXPECT_EQ(polls(), c.polls);
        EXPECT_EQ(acks(), 0u);
    }
    // The sum covers all the cases together: a failed command changes nothing in the library and
    // wakes neither service.
    EXPECT_EQ(reminder_wakes + sync_wakes, 0);
}

TEST_F(PipelineTest, TransportFailureWaitsForTheConnection) {
    // The new origin has to be saved, because the services take the address from the database.
    settings.server_url = kesa::test::unreachable_origin();
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    auto r = submit_text_command(services, "hello");
    ASSERT_FALSE(r);
    // The token request fails first: no server was reached at all.
    EXPECT_TRUE(r.error().starts_with("transport error: ")) << r.error();
    EXPECT_EQ(state_of(only_command_id()), "waiting_connection");
}

TEST_F(PipelineTest, PollLimitAndTheLastPollsAnswer) {
    // Thirty polls of a job that stays queued: timed out.
    JobScript stays_queued;
    // A single step is enough: the server goes on giving its last answer, so the job stays queued
    // through all the polls.
    JobStep queued;
    queued.state = "queued";
    stays_queued.steps = {queued};
    queue(stays_queued);
    auto r = submit_text_command(services, "slow");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command timed out");
    const std::string id = only_command_id();
    // A time-out is not final: the command is left waiting for the connection, and no
    // acknowledgement is sent because no result was received.
    EXPECT_EQ(state_of(id), "waiting_connection");
    EXPECT_EQ(error_of(id), "Command timed out");
    EXPECT_EQ(polls(), static_cast<size_t>(kMaxJobPolls));
    EXPECT_EQ(acks(), 0u);

    // The thirtieth poll's answer counts: completed there is a result, not a time-out.
    run("DELETE FROM commands");
    net.server.clear_requests();
    // The job completes exactly at the limit. A loop that gave up before reading the last answer
    // would fail here.
    queue(job_after_polls(kMaxJobPolls, result_with(proposal_of(1))));
    auto last = submit_text_command(services, "just in time");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(polls(), static_cast<size_t>(kMaxJobPolls));
    EXPECT_EQ(state_of(last->commandId), "completed");
}

// The steps answer the PUT, the first poll and a second poll that must never come. The
// cancellation has to land within the 300 ms for which the first poll is held; the pipeline then
// sees it before asking again, so the poll count stays at 1 and no note is created.
TEST_F(PipelineTest, CancellationDuringTheWaitEndsBeforeTheNextPoll) {
    JobScript slow;
    JobStep queued;
    queued.state = "queued";
    JobStep slow_poll = queued;
    slow_poll.delay_ms = 300;
    slow.steps = {queued, slow_poll, JobStep{}};
    slow.result = result_with(proposal_of(1));
    queue(slow);
    std::thread canceller([&] {
        // Cancel while the first poll is held by the server.
        while (polls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The row was written before the first poll, so its id can be read here. An ASSERT inside
        // the thread ends only this lambda.
        auto cancelled = cancel_command(services, only_command_id());
        ASSERT_TRUE(cancelled);
        EXPECT_TRUE(*cancelled);
    });
    auto r = submit_text_command(services, "never mind");
    // Joined before the first ASSERT, since leaving the test with a joinable thread would
    // terminate the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command cancelled");
    const std::string id = only_command_id();
    EXPECT_EQ(state_of(id), "cancelled");
    EXPECT_EQ(number("SELECT cancelled FROM commands"), 1);
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(acks(), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes WHERE kind='NOTE'"), 0);
}

TEST_F(PipelineTest, MetadataIsSentByteForByte) {
    // An empty object is still a proposal: the command ends with no action, unlike a result that
    // lacks the field altogether.
    queue(job_completed(result_with(Json::object())));
    auto r = submit_text_command(services, "say \"hi\"\nthen stop");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<NoAction>(r->outcome));
    auto job = kesa::test::command_job(net.server, r->commandId);
    ASSERT_TRUE(job);
    // The capture time and zone vary from run to run, so they are taken from the row. This also
    // shows that the server got the stored values.
    const std::string captured = text("SELECT captured_at FROM commands").value();
    const std::string zone = text("SELECT zone FROM commands").value();
    // The keys are in alphabetical order at both levels, and the lists are empty because the
    // library has no notes of the user's. Quotes and line breaks in the words arrive as JSON
    // escapes. A new or renamed field breaks this comparison by design of the exact match.
    EXPECT_EQ(job->metadata,
              R"({"capturedAt":")" + captured +
                  R"(","context":{"filterCandidatesByTranscript":true,"folders":[],"notes":[],)"
                  R"("people_events":[],"proposalVersion":2,"upcoming":[]},"generation":1,)"
                  R"("locale":"ru","mode":"COMMAND","transcript":"say \"hi\"\nthen stop",)"
                  R"("zone":")" + zone + R"("})");
    EXPECT_NE(captured.find('T'), std::string::npos);
    EXPECT_EQ(captured.find('Z'), std::string::npos);
    // Every job request is a PUT with the wait the server may hold it for.
    bool put = false;
    for (const auto& req : net.server.requests())
        if (req.method == "PUT" && req.path == "/v1/commands/" + r->commandId)
            put = req.param("wait") == "15" && req.header("Content-Type") == "application/json";
    EXPECT_TRUE(put);
}

TEST_F(PipelineTest, AnswerAtGenerationTwo) {
    // The number among the options is deliberate: entries that are not strings are dropped, so
    // "Mon", 3, "Tue" becomes "Mon", "Tue".
    const Json question{{"status", "needs_clarification"},
                        {"question", "Which day?"},
                        {"draft", Json{{"kind", "event"}}},
                        {"actions", Json::array({Json{{"type", "request_clarification"},
                                                      {"options", {"Mon", 3, "Tue"}}}})}};
    queue(job_completed(result_with(question)));
    auto first = submit_text_command(services, "meet Anna");
    ASSERT_TRUE(first) << first.error();
    const auto* ask = std::get_if<NeedsClarification>(&first->outcome);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->question, "Which day?");
    EXPECT_EQ(ask->options, (std::vector<std::string>{"Mon", "Tue"}));
    const std::string id = first->commandId;
    EXPECT_EQ(state_of(id), "needs_answer");
    // Moves the stored generation on from 1, so that the 3 expected below can come only from the
    // row's value plus one and not from a fixed 2.
    run("UPDATE commands SET generation=2 WHERE id=?1", id);

    queue(job_completed(result_with(proposal_of(1))));
    auto answered = answer_command(services, id, "  Monday  ");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->generation, 3);
    // The answer is trimmed and added on a new line below the earlier words; the server gets the
    // joined text and, in the clarification, the answer alone.
    EXPECT_EQ(answered->transcript, "meet Anna\nMonday");
    auto job = kesa::test::command_job(net.server, id);
    ASSERT_TRUE(job);
    auto metadata = parse_json(job->metadata).value();
    EXPECT_EQ(metadata["generation"], 3);
    EXPECT_EQ(metadata["transcript"], "meet Anna\nMonday");
    EXPECT_EQ(metadata["capturedAt"], text("SELECT captured_at FROM commands"));
    // The draft and the question from the first reply travel back with the answer, so they must
    // have been kept between the two calls.
    EXPECT_EQ(to_json_text(metadata["context"]["clarification"]),
              R"({"answer":"Monday","answerAnchor":"t2","draft":{"kind":"event"},)"
              R"("question":"Which day?"})");
    EXPECT_TRUE(metadata["context"]["dateClocks"]["capturedAt"].is_string());
    EXPECT_TRUE(metadata["context"]["dateClocks"]["zone"].is_string());
    // The acknowledgement names the generation that was answered, not the first one.
    EXPECT_EQ(job->acks, (std::vector<int64_t>{3}));
    // The hidden note keeps its first words and shows the new ones.
    EXPECT_EQ(text("SELECT t.body||'|'||t.original_transcript||'|'||t.edited_transcript FROM "
                   "note_text t"),
              "meet Anna\nMonday|meet Anna|meet Anna\nMonday");
    // The answer updates the existing hidden note, raising its revision from 1 to 2, instead of
    // adding another.
    EXPECT_EQ(number("SELECT revision FROM notes WHERE kind='COMMAND'"), 2);
    EXPECT_EQ(state_of(id), "completed");
}

TEST_F(PipelineTest, RefusalsWriteNothing) {
    // Text made only of white space counts as empty, for commands and for answers.
    EXPECT_EQ(submit_text_command(services, " \n\t").error(), "Empty command");
    EXPECT_EQ(answer_command(services, "x", "  ").error(), "Empty answer");
    // An unknown id is not checked for separately, so the caller sees the database's own message.
    EXPECT_EQ(answer_command(services, "missing", "yes").error(), "Query returned no rows");
    settings.processing_consent = false;
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    EXPECT_EQ(submit_text_command(services, "hello").error(),
              "Enable processing consent in Settings");
    // Consent is still off at this point, and yet the sign-in message is expected: being signed in
    // is checked before consent.
    settings.device_id.clear();
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    EXPECT_EQ(submit_text_command(services, "hello").error(), "Sign in to process commands");
    EXPECT_EQ(number("SELECT COUNT(*) FROM commands"), 0);
    // Counts the hidden notes as well, so a refusal must come before the first row is written. The
    // empty request log shows that it also comes before any network traffic.
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes"), 0);
    EXPECT_TRUE(net.server.requests().empty());
}

// A completed job is not enough: without a proposal the command fails for good, and holding back
// the acknowledgement means the server is never told that the result was taken.
TEST_F(PipelineTest, CompletedJobWithoutAProposalFailsUnacknowledged) {
    queue(job_completed(Json{{"transcript", "x"}}));
    auto r = submit_text_command(services, "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Missing proposal in response");
    EXPECT_EQ(state_of(only_command_id()), "failed");
    EXPECT_EQ(acks(), 0u);
}

}  // namespace
}  // namespace kesa::commands::test
