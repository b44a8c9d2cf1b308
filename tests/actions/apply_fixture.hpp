// Applying proposals against a real library: a command row to apply for and helpers that run
// apply_proposal under the lock as the review step does.
#pragma once

#include <string>
#include <variant>

#include "actions/apply_proposal.hpp"
#include "library_fixture.hpp"

namespace kesa::actions::test {

class ApplyTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        insert_command("cmd");
    }

    ApplyResult apply(const std::string& actions_json, const std::string& command = "cmd",
                      int32_t generation = 1) {
        auto parsed = parse_json(actions_json);
        EXPECT_TRUE(parsed) << actions_json;
        ProposalInput input;
        input.commandId = command;
        input.generation = generation;
        input.noteId = "note-" + command;
        if (parsed)
            for (const Json& a : *parsed) input.actions.push_back(a);
        input.referenceDate = *calendar::parse_date(reference);
        input.birthdayReminderMinutes = birthday_reminder;
        input.zone = zone;
        auto guard = db->lock();
        return apply_proposal(input, guard.conn());
    }

    // The receipt of an applied proposal; fails the test otherwise.
    Receipt applied(const std::string& actions_json, const std::string& command = "cmd",
                    int32_t generation = 1) {
        ApplyResult result = apply(actions_json, command, generation);
        if (auto* r = std::get_if<Rejected>(&result))
            ADD_FAILURE() << "rejected: " << r->reason << "\n" << actions_json;
        if (auto* e = std::get_if<store::DbError>(&result))
            ADD_FAILURE() << "error: " << e->text << "\n" << actions_json;
        auto* receipt = std::get_if<Receipt>(&result);
        return receipt ? *receipt : Receipt{};
    }

    // The rejection text, or "" when it was not rejected (and the library unchanged either way).
    std::string rejected(const std::string& actions_json, const std::string& command = "cmd",
                         int32_t generation = 1) {
        std::string before = dump();
        ApplyResult result = apply(actions_json, command, generation);
        auto* r = std::get_if<Rejected>(&result);
        if (!r)
            return "";
        EXPECT_EQ(dump(), before) << "a rejection changed the library: " << r->reason;
        return r->reason;
    }

    std::string reference = "2024-03-05";
    int32_t birthday_reminder = 540;
    std::string zone = "Europe/Berlin";
};

}  // namespace kesa::actions::test
