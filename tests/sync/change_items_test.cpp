// Change items on the wire: the canonical text, the payload hash, the item's own rules, the
// entity key of a received item, and the MIME table of audio extensions.

#include <gtest/gtest.h>

#include "sync/change_items.hpp"
#include "util/audio_types.hpp"

namespace kesa::test {
namespace {

// Every case compares the whole text, so a stray space, another key order or an extra escape fails
// it.
TEST(ChangeItems, CanonicalTextSortsKeysByBytesAndEscapesOnlyWhatItMust) {
    // The keys go in as b, then a, so the expected {"a":1,"b":2} cannot come from insertion order.
    Json later_first = Json::object();
    later_first["b"] = 2;
    later_first["a"] = 1;
    // In UTF-8 the first bytes are 0x42 for B, 0x61 for a, 0x7a for z and 0xd1 for я, which gives
    // the expected order without any locale.
    Json unicode_keys = Json::object();
    unicode_keys["ab"] = 1;
    unicode_keys["a"] = 2;
    unicode_keys["B"] = 3;
    unicode_keys["я"] = 4;
    unicode_keys["z"] = 5;
    // 18446744073709551615 is the top of uint64_t: a detour through int64_t or double would change
    // its digits. The slash and 0x7f stay raw, while a control character without a short escape
    // takes four lower-case hex digits, as 0x1f does.
    const std::pair<Json, const char*> cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "true"},
        {Json(-12), "-12"},
        {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Json(0.5), "0.5"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {later_first, R"({"a":1,"b":2})"},
        // Upper case before lower case, a prefix before its extensions, non-ASCII last.
        {unicode_keys, R"({"B":3,"a":2,"ab":1,"z":5,"я":4})"},
        {Json("q\"b\\s/\x7f"), R"("q\"b\\s/)"
                               "\x7f\""},
        {Json("\b\t\n\f\r\x1f\x01"), R"("\b\t\n\f\r\u001f\u0001")"},
        {Json("Привет"), "\"Привет\""},
        {Json::array({1, Json::object({{"y", nullptr}, {"x", "s"}})}), R"([1,{"x":"s","y":null}])"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(sync::canonical_json(value), text);
}

// The digests are literals, not computed here, so a change to the hashed form fails this test.
// Such a change would also make unchanged rows differ from the hashes kept in sync_state, and so
// look pending.
TEST(ChangeItems, PayloadHashesMatchTheirVectors) {
    // This payload, like the folder and the preferences below, is filled against key order: the
    // hash must not depend on how an object was built.
    Json nested = Json::object();
    nested["b"] = Json::array({true, nullptr, "x"});
    nested["a"] = 1;
    Json folder = Json::object();
    folder["systemKind"] = nullptr;
    folder["name"] = "Папка";
    folder["id"] = "f1";
    Json prefs = Json::object();
    prefs["speechLanguage"] = "ru";
    prefs["showNoteFolders"] = true;
    prefs["birthdayReminderMinutes"] = 540;
    // The first two cases share the payload {} and differ only in deleted_at, so their two digests
    // show that a deletion alone changes the hash.
    const struct {
        Json payload;
        std::optional<int64_t> deleted_at;
        const char* hash;
    } cases[] = {
        {Json::object(), std::nullopt,
         "3114790f30df7a375b77913c215ac4dd5b75526d952de6942d649e7f4f7ea6c4"},
        // deletedAt 0 is a deletion, unlike null.
        {Json::object(), 0, "a97c91c23baf4e04ef640c2a413b4c828102931a62948feb86ab31b4ab6bbab6"},
        {Json::object({{"a", 1}}), -5,
         "bb4a24299c2ec106e6541bb7088ab0aa8ad344156fbcc619d99405b67ab66ee4"},
        {nested, std::nullopt, "ab74d1877ecacdeb5692603b60c9f67a6a0aa40e712be6c0c7cb4c1bc7e12a3f"},
        {folder, 1700000000000, "37da461640ae7b4b719fb88b226a5e79d83135bc7abfbaebd241f23030ca7148"},
        {prefs, std::nullopt, "71a926b245e135ce37c0907fd0875daa79bf3445f00ebd25fcb20b10eb845b4f"},
    };
    for (const auto& c : cases) {
        // The canonical text is printed on failure, which tells a wrong text from a wrong digest
        // of the right text.
        EXPECT_EQ(sync::payload_hash(c.payload, c.deleted_at), c.hash)
            << sync::canonical_json(c.payload);
    }
}

// Only the sent copies are bounded: a revision below 1 goes out as 1 and a time below 0 as 0, so
// -3 and -40 become 1 and 0. local_revision stays -3, because the next collection compares it with
// the row; a recorded 1 would leave the row pending forever.
TEST(ChangeItems, BuiltItemsRaiseRevisionAndClampTimeButKeepTheStoredRevision) {
    const struct {
        int64_t revision, updated_at;
        std::optional<int64_t> deleted_at;
        int64_t sent_revision, sent_updated_at;
    } cases[] = {
        {5, 1700, std::nullopt, 5, 1700},
        {0, 1700, 1800, 1, 1700},
        {-3, -40, std::nullopt, 1, 0},
    };
    for (const auto& c : cases) {
        Json payload = Json::object();
        payload["title"] = "t";
        payload["id"] = "n1";
        // "h" is no real digest: finding it again in the change shows that the caller's hash is
        // carried over, not computed anew. The base revision of -7 is sent as given.
        auto change = sync::build_change_item("note", "n1", -7, c.revision, c.updated_at,
                                              c.deleted_at, "h", std::nullopt, payload);
        EXPECT_EQ(change.local_revision, c.revision);
        EXPECT_EQ(change.entity_type, "note");
        EXPECT_EQ(change.entity_id, "n1");
        EXPECT_EQ(change.payload_hash, "h");
        EXPECT_FALSE(change.blob_sha256);
        const std::string deleted = c.deleted_at ? std::to_string(*c.deleted_at) : "null";
        // The full text also shows what stays off the wire: neither the payload hash nor the blob
        // hash is a key of the item.
        const std::string expected =
            R"({"baseRevision":-7,"deletedAt":)" + deleted +
            R"(,"entityId":"n1","entityType":"note","payload":{"id":"n1","title":"t"},"revision":)" +
            std::to_string(c.sent_revision) + R"(,"updatedAt":)" +
            std::to_string(c.sent_updated_at) + "}";
        EXPECT_EQ(sync::canonical_json(change.item), expected);
        // Built in key order, so the compact writer agrees.
        EXPECT_EQ(to_json_text(change.item), expected);
    }
}

// A received item may have any shape, so a field that is absent, null or not a string reads as ""
// and a non-object gives two empty strings. Each field is judged alone: the number 12 as entityId
// gives {"note", ""}, not "12".
TEST(ChangeItems, EntityKeysTakeOnlyStrings) {
    const std::pair<Json, sync::EntityKey> cases[] = {
        {Json::array({"note", "n1"}), {"", ""}},
        {Json("note"), {"", ""}},
        {Json::object({{"entityType", "note"}, {"entityId", "n1"}}), {"note", "n1"}},
        {Json::object({{"entityType", "note"}, {"entityId", 12}}), {"note", ""}},
        {Json::object({{"entityId", "n1"}}), {"", "n1"}},
        {Json::object({{"entityType", nullptr}, {"entityId", "n1"}}), {"", "n1"}},
    };
    for (const auto& [item, key] : cases) EXPECT_EQ(sync::item_entity_key(item), key) << item;
}

TEST(ChangeItems, AudioExtensionsMapThroughTheOneTable) {
    // The lookup ignores case and takes the extension without its dot. An unlisted one, mp3 and ""
    // included, gets the generic binary type.
    const std::pair<const char*, const char*> mimes[] = {
        {"wav", "audio/wav"},  {"WAV", "audio/wav"},  {"ogg", "audio/ogg"},
        {"Opus", "audio/ogg"}, {"M4A", "audio/mp4"},  {"mp4", "audio/mp4"},
        {"mp3", "application/octet-stream"},          {"", "application/octet-stream"},
    };
    for (const auto& [ext, mime] : mimes) EXPECT_EQ(audio_mime_for_extension(ext), mime) << ext;

    // The text after the last dot counts, in lower case: "a.b.OGG" gives "ogg". A name needs
    // something before that dot, so ".wav" has no extension, whereas "a." has an empty one, which
    // is a different result from none. The byte 0xff is not valid UTF-8 and gives none.
    const std::pair<const char*, std::optional<std::string>> extensions[] = {
        {"a.wav", "wav"}, {"a.b.OGG", "ogg"}, {".wav", std::nullopt}, {"..", std::nullopt},
        {"a", std::nullopt}, {"a.", ""}, {"a.\xff", std::nullopt},
    };
    for (const auto& [name, ext] : extensions) EXPECT_EQ(audio_file_extension(name), ext) << name;

    // The preview takes the table without mp4.
    EXPECT_EQ(previewable_audio_mime("x.m4a"), "audio/mp4");
    EXPECT_EQ(previewable_audio_mime("x.mp4"), std::nullopt);
}

}  // namespace
}  // namespace kesa::test
