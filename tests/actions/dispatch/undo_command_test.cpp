// undo_command through the dispatcher: an applied proposal undone once, with the loops woken
// only when something was undone.

#include <gtest/gtest.h>

#include "actions/apply_proposal.hpp"
#include "app/app_fixture.hpp"

namespace kesa::test {
namespace {

class UndoCommand : public AppFixture {};

TEST_F(UndoCommand, UndoesAnAppliedProposalOnceAndWakesTheLoops) {
    {
        // The inner block frees the lock before the dispatcher calls below, which work on the same
        // library.
        auto guard = state->db->lock();
        ASSERT_TRUE(guard->run(
            "INSERT INTO notes(id,title,revision,updated_at,kind) VALUES('cn','',1,1,'COMMAND')"));
        ASSERT_TRUE(guard->run(
            "INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,generation,state,"
            "updated_at) VALUES('c','cn','COMMAND','2024-03-05T10:00:00+01:00','UTC','en',1,"
            "'processing',1)"));
        actions::ProposalInput input;
        input.commandId = "c";
        input.noteId = "cn";
        input.actions.push_back(Json::parse(R"({"type":"create_note","title":"Milk"})"));
        input.referenceDate = *calendar::parse_date("2024-03-05");
        input.zone = "UTC";
        // The input sets no generation, so its default has to equal the 1 stored above, which the
        // undo below asks for.
        auto result = actions::apply_proposal(input, guard.conn());
        ASSERT_TRUE(std::holds_alternative<actions::Receipt>(result));
    }
    clear_wakes();
    // Generation 2 has no receipt. The answer is an ordinary false, not an error.
    EXPECT_EQ(call("undo_command", {{"commandId", "c"}, {"generation", 2}}), ok("false"));
    EXPECT_FALSE(reminder_woken());
    EXPECT_FALSE(sync_woken());

    EXPECT_EQ(call("undo_command", {{"commandId", "c"}, {"generation", 1}}), ok("true"));
    EXPECT_TRUE(reminder_woken());
    EXPECT_TRUE(sync_woken());
    // Two things show in the empty list: Milk has left the live notes, and the COMMAND note cn is
    // not listed either.
    EXPECT_EQ(call("list_notes", {{"trash", false}}), ok("[]"));

    // Cleared again, or the wakes of the successful undo could pass for wakes of the repeat.
    clear_wakes();
    EXPECT_EQ(call("undo_command", {{"commandId", "c"}, {"generation", 1}}), ok("false"));
    EXPECT_FALSE(reminder_woken());
    EXPECT_FALSE(sync_woken());
}

}  // namespace
}  // namespace kesa::test
