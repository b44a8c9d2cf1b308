/*
 * Writes a BackupSnapshot as JSON text and reads it back. Both directions walk one table of array
 * names beside a matching table of vectors, so each record list is found by its position alone.
 * Parsing builds the whole document first and, for an object, runs over the text again just to
 * find a repeated top-level key. Presence, version and arrays are then checked in that order, and
 * the first failure is returned, placed at the end of the text. What the records contain is not
 * checked here.
 */
#include "backup/backup_snapshot.hpp"

#include <algorithm>
#include <unordered_set>

#include "util/error.hpp"

namespace kesa::backup {

namespace {

// Position i here must match slot i in array_slot. The order is also the writer's key order and
// the element order of the array form, so a new name belongs at the end.
constexpr std::string_view kArrayKeys[] = {"folders",    "notes",    "texts",    "events",
                                           "exceptions", "commands", "receipts", "attachments"};
// The first five names, folders to exceptions, must be present. The required ones therefore have
// to stay at the front of kArrayKeys.
constexpr size_t kRequiredArrays = 5;

// A template so that a const snapshot gives pointers to const vectors and a mutable one gives
// writable ones. The index is not checked and must be below eight.
template <class Snapshot>
auto* array_slot(Snapshot& s, size_t index) {
    decltype(&s.folders) slots[] = {&s.folders,    &s.notes,    &s.texts,    &s.events,
                                    &s.exceptions, &s.commands, &s.receipts, &s.attachments};
    return slots[index];
}

// Semantic failures are placed at the last non-white-space character, where the reader found
// the document complete.
JsonError at_end(JsonError error, std::string_view text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                       text[end - 1] == '\r'))
        --end;
    size_t line = 1, column = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    error.line = line;
    error.column = column;
    return error;
}

// Finds a key that occurs twice at the top level of an object document.
class TopLevelKeys : public nlohmann::json_sax<Json> {
  public:
    std::string duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Depth 1 is the outermost object. Arrays deepen the count too, so the keys of a record in
        // a list come at depth 3 and may repeat from record to record. Returning false stops the
        // scan.
        if (depth_ == 1 && !seen_.insert(k).second) {
            duplicate = k;
            return false;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    int depth_ = 0;
    std::unordered_set<std::string> seen_;
};

JsonResult<std::vector<Json>> array_value(const Json& value) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    return std::vector<Json>(value.begin(), value.end());
}

}  // namespace

Json sorted_record(std::vector<std::pair<std::string, Json>> members) {
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [key, value] : members) out[key] = std::move(value);
    return out;
}

std::string backup_snapshot_to_json(const BackupSnapshot& s) {
    Json out = Json::object();
    out["version"] = s.version;
    for (size_t i = 0; i < std::size(kArrayKeys); ++i) {
        Json list = Json::array();
        for (const Json& record : *array_slot(s, i)) list.push_back(record);
        out[std::string(kArrayKeys[i])] = std::move(list);
    }
    return to_json_text(out);
}

JsonResult<BackupSnapshot> parse_backup_snapshot(std::string_view text) {
    Json doc = TRY(parse_json(text, ParseOptions{.reject_duplicate_keys = false}));
    BackupSnapshot s;
    if (doc.is_object()) {
        TopLevelKeys keys;
        // The result is ignored because parse_json has already accepted the text; the scan's
        // answer is keys.duplicate.
        Json::sax_parse(text, &keys, nlohmann::detail::input_format_t::json, false);
        if (!keys.duplicate.empty())
            return std::unexpected(at_end(duplicate_field(keys.duplicate), text));
        const Json* version = find_member(doc, "version");
        if (!version)
            return std::unexpected(at_end(missing_field("version"), text));
        // Every required name is looked for before any value is read, so a missing array is
        // reported ahead of a version of the wrong type.
        for (size_t i = 0; i < kRequiredArrays; ++i) {
            if (!find_member(doc, kArrayKeys[i]))
                return std::unexpected(at_end(missing_field(kArrayKeys[i]), text));
        }
        auto v = get_i32(*version);
        if (!v)
            return std::unexpected(at_end(v.error(), text));
        s.version = *v;
        for (size_t i = 0; i < std::size(kArrayKeys); ++i) {
            const Json* member = find_member(doc, kArrayKeys[i]);
            if (!member)
                continue;
            auto list = array_value(*member);
            if (!list)
                return std::unexpected(at_end(list.error(), text));
            *array_slot(s, i) = std::move(*list);
        }
        return s;
    }
    if (doc.is_array()) {
        constexpr std::string_view kExpected = "struct BackupSnapshot with 9 elements";
        if (doc.size() < kRequiredArrays + 1)
            return std::unexpected(at_end(invalid_length(doc.size(), kExpected), text));
        if (doc.size() > std::size(kArrayKeys) + 1)
            return std::unexpected(
                at_end(invalid_length(doc.size(), "fewer elements in array"), text));
        auto v = get_i32(doc[0]);
        if (!v)
            return std::unexpected(at_end(v.error(), text));
        s.version = *v;
        // Element 0 is the version, so array i sits at i + 1. With six elements i runs from 0 to
        // 4, and commands, receipts and attachments stay empty.
        for (size_t i = 0; i + 1 < doc.size(); ++i) {
            auto list = array_value(doc[i + 1]);
            if (!list)
                return std::unexpected(at_end(list.error(), text));
            *array_slot(s, i) = std::move(*list);
        }
        return s;
    }
    return std::unexpected(at_end(invalid_type(doc, "struct BackupSnapshot"), text));
}

}  // namespace kesa::backup
