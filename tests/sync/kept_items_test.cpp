// How the sync status names an item kept on this device: by its title where it has one, cut for
// the status line, else by its kind and id.

#include <gtest/gtest.h>

#include "sync/kept_items.hpp"
#include "sync_fixture.hpp"

namespace kesa::test {
namespace {

using KeptItems = SyncTest;

TEST_F(KeptItems, ItemsAreNamedByTitleCutTo60CharactersElseByKindAndId) {
    // 70 characters, of two bytes each: the cut falls between characters, not inside one.
    std::string long_title;
    for (int i = 0; i < 70; ++i) long_title += "ё";
    std::string cut;
    for (int i = 0; i < 60; ++i) cut += "ё";
    sql("INSERT INTO notes(id,title,updated_at) VALUES('n1','" + long_title + "',1),"
        "('n2','   ',1)");
    const std::string long_id(61, 'a');
    const struct {
        const char* type;
        std::string id;
        std::string named;
    } cases[] = {
        {"note", "n1", "note \"" + cut + "…\""},
        {"note", "n2", "note n2"},  // a blank title names nothing
        {"attachment", long_id, "voice memo " + std::string(60, 'a') + "…"},
        {"preferences", "prefs", "the synced preferences"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync::describe_entity(*db, c.type, c.id), c.named) << c.type << " " << c.id;
}

}  // namespace
}  // namespace kesa::test
