/*
 * Pins down how birthday titles are taken apart and put together again, in Russian and English.
 * The helpers under test work on plain strings, so no database is opened. The tables pair a title
 * with the key that identifies the person, or with the title shown for a language code.
 */
#include <gtest/gtest.h>

#include "calendar/birthdays.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

TEST(Birthdays, FolderIdIsFixedVersionThree) {
    const std::string& id = birthdays_folder_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, birthdays_folder_id());
    // In the 8-4-4-4-12 text form of a UUID, index 14 is the version digit and index 19 carries
    // the variant, which is 8, 9, a or b.
    EXPECT_EQ(id[14], '3');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(Birthdays, PersonKeys) {
    // The key drops the birthday wording, lowers the case, collapses spaces and turns ё into е. A
    // word for a parent is mapped to the Russian one only when it is the whole name: "DAD’s
    // birthday" gives "папа", but "Mom Anna" stays "mom anna".
    const std::pair<std::string, std::string> cases[] = {
        {"  Mother's Birthday  ", "мама"},
        {"DAD\u2019s birthday", "папа"},
        {"День рождения:  Пётр   Ёлкин ", "петр елкин"},
        {"Mom Anna", "mom anna"},
        {"'s birthday", ""},
        {"   ", ""},
        {"Anna's BIRTHDAY", "anna"},
    };
    for (const auto& [title, key] : cases) EXPECT_EQ(birthday_person_key(title), key) << title;
}

TEST(Birthdays, PrefixAndSuffix) {
    EXPECT_EQ(strip_birthday_suffix("Anna's BIRTHDAY"), "Anna");
    EXPECT_EQ(strip_birthday_suffix("x's birthday"), "x");
    // The prefix counts only with its colon and at the very start. Otherwise the text comes back
    // untouched, leading spaces included.
    EXPECT_EQ(strip_birthday_prefix("День рождения Ивана"), "День рождения Ивана");
    EXPECT_EQ(strip_birthday_prefix("  День рождения: Иван"), "  День рождения: Иван");
    EXPECT_EQ(strip_birthday_prefix("ДЕНЬ РОЖДЕНИЯ:  Иван "), "Иван");
}

TEST(Birthdays, DisplayTitles) {
    struct Case {
        std::string title, ru, en;
    };
    // Russian puts the name in the genitive, word by word, and leaves Latin names and ones such as
    // "Лео" as they are. A title with no name left falls back to the bare phrase, and an existing
    // English suffix is kept with its own apostrophe.
    const Case cases[] = {
        {"Анна", "День рождения Анны", "Анна's birthday"},
        {"мама", "День рождения мамы", "мама's birthday"},
        {"Мама", "День рождения Мамы", "Мама's birthday"},
        {"День рождения: Иван Петров", "День рождения Ивана Петрова", "Иван Петров's birthday"},
        {"Ольга", "День рождения Ольги", "Ольга's birthday"},
        {"Мария", "День рождения Марии", "Мария's birthday"},
        {"Игорь", "День рождения Игоря", "Игорь's birthday"},
        {"Андрей", "День рождения Андрея", "Андрей's birthday"},
        {"дочь", "День рождения дочери", "дочь's birthday"},
        {"Лео", "День рождения Лео", "Лео's birthday"},
        {"Ян", "День рождения Ян", "Ян's birthday"},
        {"Mom's birthday", "День рождения Mom", "Mom's birthday"},
        {"Anna\u2019s birthday", "День рождения Anna", "Anna\u2019s birthday"},
        {"день рождения:", "День рождения", "Birthday"},
        {"  ", "День рождения", "Birthday"},
        {"День рождения Ивана", "День рождения Ивана", "День рождения Ивана's birthday"},
        {"День рождения", "День рождения", "Birthday"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(birthday_display_title(c.title, "ru"), c.ru) << c.title;
        // Only the exact code "ru" selects Russian; other spellings and the empty code give the
        // English title.
        for (const char* code : {"en", "RU", "ru-RU", ""})
            EXPECT_EQ(birthday_display_title(c.title, code), c.en) << c.title << " " << code;
    }
}

}  // namespace
}  // namespace kesa::calendar
