/*
 * Parses JSON text strictly into Json values, writes values back as text, and reads typed fields
 * out of them. Parser is a recursive descent over one shared position: its methods return false
 * after storing an error, which parse_document hands to the caller. The getters then check the
 * kind and range of a parsed value and answer with an error text that describes what was found.
 * Writing goes either through to_json_text for a whole value, or through the append functions,
 * which build JSON piece by piece in a string. UTF-8 checking is shared: the parser refuses
 * ill-formed bytes, while sanitize_utf8 replaces them.
 */
#include "util/json.hpp"

#include "util/json_repeats.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

namespace kesa {

std::string JsonError::text() const {
    // Parser positions count lines from 1, so 0 marks an error without a position, and the message
    // stands alone.
    if (line == 0)
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Bounds the recursion, and so the stack, on nested input: 128 arrays or objects inside each other
// pass, and the 129th is refused.
constexpr int kMaxDepth = 128;

// What a lead byte asks of the bytes after it: their count and the range of the first one
// (the well-formed sequences of Unicode: no overlongs, no surrogates, nothing past U+10FFFF).
// need is 0 for a byte that cannot lead a sequence.
struct LeadByte {
    // The length of the whole sequence, lead byte included: 2, 3 or 4 when the byte can lead one.
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
};

// ASCII bytes also come back with need 0, so utf8_prefix deals with them before it calls this.
// Only the second byte ever has a narrowed range; later ones take 0x80 to 0xbf.
LeadByte lead_byte(unsigned char c) {
    LeadByte l;
    if (c >= 0xc2 && c <= 0xdf) {
        l.need = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        l.need = 3;
        // E0 80 80 would spell a code point below U+0800, which has a shorter form.
        if (c == 0xe0)
            l.lo = 0xa0;
        // ED A0 80 would be the surrogate U+D800.
        if (c == 0xed)
            l.hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        l.need = 4;
        // A second byte below 0x90 would give a code point under U+10000, which fits in three
        // bytes.
        if (c == 0xf0)
            l.lo = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (c == 0xf4)
            l.hi = 0x8f;
    }
    return l;
}

// Bytes of the sequence at s[i] that are well formed so far: the whole sequence when it is
// valid, else the maximal subpart of the ill-formed one (at least 1).
size_t utf8_prefix(std::string_view s, size_t i, bool& valid) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    valid = b(i) < 0x80;
    if (valid)
        return 1;
    LeadByte l = lead_byte(b(i));
    if (l.need == 0)
        return 1;
    size_t k = 1;
    // The second byte is tested against the lead byte's own range. For E2 82 41, need is 3 but k
    // stops at 2: the result is 2 and not valid, and the 41 is left to be read as a character of
    // its own.
    if (i + k < s.size() && b(i + k) >= l.lo && b(i + k) <= l.hi) {
        ++k;
        while (k < l.need && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xbf) ++k;
    }
    valid = k == l.need;
    return k;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    bool valid;
    size_t len = utf8_prefix(s, i, valid);
    return valid ? len : 0;
}

// Single use: one object parses one text. pos_ is the next unread byte, and an error's place is
// worked out from it, so a method must report before moving on or put pos_ back first. The text
// and the repeat rule are only referred to and must outlive the parser.
class Parser {
  public:
    Parser(std::string_view text, ParseOptions options, const RepeatRule* refuse_repeat = nullptr)
        : s_(text), options_(options), refuse_repeat_(refuse_repeat) {}

    JsonResult<Json> parse_document() {
        Json value;
        if (!parse_value(value, 0))
            return std::unexpected(error_);
        // parse_value stops right after the value, so white space at the end is skipped here
        // before anything left over is refused.
        skip_ws();
        if (pos_ < s_.size())
            return fail_here("trailing characters");
        return value;
    }

  private:
    std::unexpected<JsonError> fail_here(std::string message) {
        // Positions point at the offending character, counted from 1.
        size_t line = 1, col = 0;
        size_t end = std::min(pos_ + 1, s_.size());
        for (size_t i = 0; i < end; ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return std::unexpected(JsonError{std::move(message), line, col});
    }

    // Its result is false on purpose, so that a caller can store the error and fail in one return
    // statement.
    bool set_error(std::string message) {
        error_ = fail_here(std::move(message)).error();
        return false;
    }

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool eof() const { return pos_ >= s_.size(); }

    // depth is the number of arrays and objects already open around this value. The first byte
    // alone decides the kind; white space after the value is left to the caller.
    bool parse_value(Json& out, int depth) {
        skip_ws();
        if (eof())
            return set_error("EOF while parsing a value");
        char c = s_[pos_];
        switch (c) {
            case '{':
                return parse_object(out, depth);
            case '[':
                return parse_array(out, depth);
            case '"': {
                std::string str;
                if (!parse_string(str))
                    return false;
                out = std::move(str);
                return true;
            }
            case 't':
                return parse_literal("true", Json(true), out);
            case 'f':
                return parse_literal("false", Json(false), out);
            case 'n':
                return parse_literal("null", Json(nullptr), out);
            default:
                if (c == '-' || (c >= '0' && c <= '9'))
                    return parse_number(out);
                return set_error("expected value");
        }
    }

    // Compares byte by byte so that pos_ stops at the first wrong one: "trux" fails at column 4.
    // What follows the word is not looked at here, so in "truex" the x is refused by the caller.
    bool parse_literal(std::string_view word, Json value, Json& out) {
        for (size_t i = 0; i < word.size(); ++i) {
            if (pos_ >= s_.size())
                return set_error("EOF while parsing a value");
            if (s_[pos_] != word[i])
                return set_error("expected ident");
            ++pos_;
        }
        out = std::move(value);
        return true;
    }

    bool parse_object(Json& out, int depth) {
        if (depth + 1 > kMaxDepth)
            return set_error("recursion limit exceeded");
        ++pos_;  // '{'
        out = Json::object();
        // Filled only when repeats are being checked; otherwise the insert below is never reached.
        std::unordered_set<std::string> seen;
        skip_ws();
        if (eof())
            return set_error("EOF while parsing an object");
        if (s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (eof())
                return set_error("EOF while parsing an object");
            if (s_[pos_] != '"') {
                // An empty object has returned above, so a closing brace here can only follow a
                // comma.
                if (s_[pos_] == '}')
                    return set_error("trailing comma");
                return set_error("key must be a string");
            }
            size_t key_pos = pos_;
            std::string key;
            if (!parse_string(key))
                return false;
            // The order of the tests matters: insert runs only if some check is wanted, and the
            // rule is asked only about a key already seen in this object. It gets the keys leading
            // to this object and the repeated key, and true from it refuses the text.
            if ((options_.reject_duplicate_keys || refuse_repeat_) && !seen.insert(key).second &&
                (options_.reject_duplicate_keys || (*refuse_repeat_)(path_, key))) {
                // The error should point at the repeated key's opening quote, not after it, so
                // pos_ goes back while the error is made. In {"a":1,"a":2} that is column 8.
                size_t here = pos_;
                pos_ = key_pos;
                set_error(fmt::format("duplicate field `{}`", key));
                pos_ = here;
                return false;
            }
            skip_ws();
            if (eof())
                return set_error("EOF while parsing an object");
            if (s_[pos_] != ':')
                return set_error("expected `:`");
            ++pos_;
            Json value;
            // path_ holds a view of the local key, which stays alive until the pop below. Arrays
            // add nothing, so for {"a":[{"b":1,"b":2}]} the rule sees the path "a" and the key
            // "b".
            if (refuse_repeat_)
                path_.push_back(key);
            const bool parsed = parse_value(value, depth + 1);
            // Popped before the result is looked at, so a failed value leaves the path balanced
            // too.
            if (refuse_repeat_)
                path_.pop_back();
            if (!parsed)
                return false;
            // A repeat that was let through replaces the earlier value: the last one wins.
            out[key] = std::move(value);
            skip_ws();
            if (eof())
                return set_error("EOF while parsing an object");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return set_error("expected `,` or `}`");
        }
    }

    bool parse_array(Json& out, int depth) {
        if (depth + 1 > kMaxDepth)
            return set_error("recursion limit exceeded");
        ++pos_;  // '['
        out = Json::array();
        skip_ws();
        if (eof())
            return set_error("EOF while parsing a list");
        if (s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            // As in an object, the empty case has returned above. When the text ends after a
            // comma, parse_value reports it.
            if (!eof() && s_[pos_] == ']')
                return set_error("trailing comma");
            Json value;
            if (!parse_value(value, depth + 1))
                return false;
            out.push_back(std::move(value));
            skip_ws();
            if (eof())
                return set_error("EOF while parsing a list");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return set_error("expected `,` or `]`");
        }
    }

    // Expects pos_ just after the u and leaves it after the fourth digit. "00e9" builds up as 0,
    // 0, 14, then 14 * 16 + 9 = 233. On a bad digit pos_ stays on it for the error.
    bool parse_hex4(uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof())
                return set_error("EOF while parsing a string");
            char c = s_[pos_];
            uint32_t d;
            if (c >= '0' && c <= '9') {
                d = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return set_error("invalid escape");
            }
            out = out * 16 + d;
            ++pos_;
        }
        return true;
    }

    // Serves both keys and values; pos_ must be on the opening quote. Decoded text is appended to
    // out, which may hold a part of the string after a failure.
    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            if (eof())
                return set_error("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20)
                return set_error(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (eof())
                    return set_error("EOF while parsing a string");
                char e = s_[pos_++];
                switch (e) {
                    case '"':
                        out.push_back('"');
                        break;
                    case '\\':
                        out.push_back('\\');
                        break;
                    case '/':
                        out.push_back('/');
                        break;
                    case 'b':
                        out.push_back('\b');
                        break;
                    case 'f':
                        out.push_back('\f');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'r':
                        out.push_back('\r');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case 'u': {
                        uint32_t cp;
                        if (!parse_hex4(cp))
                            return false;
                        // A low surrogate means something only after a high one, so it cannot come
                        // first.
                        if (cp >= 0xdc00 && cp <= 0xdfff)
                            return set_error("lone leading surrogate in hex escape");
                        if (cp >= 0xd800 && cp <= 0xdbff) {
                            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                                return set_error("unexpected end of hex escape");
                            pos_ += 2;
                            uint32_t lo;
                            if (!parse_hex4(lo))
                                return false;
                            if (lo < 0xdc00 || lo > 0xdfff)
                                return set_error("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        }
                        unicode::append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default:
                        // The escape letter was already consumed, so pos_ steps back to make the
                        // error point at it.
                        --pos_;
                        return set_error("invalid escape");
                }
                continue;
            }
            // Unescaped bytes are copied only as whole valid sequences, which keeps ill-formed
            // UTF-8 out of the parsed strings.
            size_t len = utf8_sequence_length(s_, pos_);
            if (len == 0)
                return set_error("invalid unicode code point");
            out.append(s_.substr(pos_, len));
            pos_ += len;
        }
    }

    // Walks the JSON grammar first and converts afterwards, because from_chars alone would take
    // forms that JSON forbids, such as "01". An integer without a minus sign is stored as
    // unsigned, one with it as signed, and a fraction or an exponent makes a double.
    bool parse_number(Json& out) {
        size_t start = pos_;
        bool negative = false;
        if (s_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (eof())
            return set_error("EOF while parsing a value");
        // A leading zero must stand alone before any fraction or exponent: "0.5" passes, "01"
        // fails at the 1.
        if (s_[pos_] == '0') {
            ++pos_;
            if (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9')
                return set_error("invalid number");
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            return set_error("invalid number");
        }
        bool is_float = false;
        if (!eof() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (eof() || s_[pos_] < '0' || s_[pos_] > '9')
                return set_error("invalid number");
            while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (eof() || s_[pos_] < '0' || s_[pos_] > '9')
                return set_error("invalid number");
            while (!eof() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        std::string_view digits = s_.substr(start, pos_ - start);
        if (!is_float) {
            if (negative) {
                int64_t v;
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                // A value below the int64_t range, such as -9223372036854775809, fails here and
                // falls through to the double.
                if (ec == std::errc() && p == digits.data() + digits.size()) {
                    out = v;
                    return true;
                }
            } else {
                uint64_t v;
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (ec == std::errc() && p == digits.data() + digits.size()) {
                    out = v;
                    return true;
                }
            }
            // Too wide for 64 bits: read it as a floating-point number, as JSON allows.
        }
        double d;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // ec is tested first because from_chars leaves d unset when the number is out of range, as
        // for 1e400.
        if (ec == std::errc::result_out_of_range || !std::isfinite(d)) {
            // The error points at the number's first character instead of the byte after it.
            pos_ = start;
            return set_error("number out of range");
        }
        if (ec != std::errc())
            return set_error("invalid number");
        out = d;
        return true;
    }

    std::string_view s_;
    ParseOptions options_;
    const RepeatRule* refuse_repeat_ = nullptr;
    // Keys of the objects open around the current one, outermost first.
    std::vector<std::string_view> path_;  // kept only for refuse_repeat_
    size_t pos_ = 0;
    JsonError error_;
};

// Narrows a stored integer to T without wrapping. A number outside T is an invalid value; anything
// not stored as an integer, 1.0 included, is an invalid type. For int32_t, 3000000000 is refused,
// while uint32_t takes it.
template <class T>
JsonResult<T> integer_in_range(const Json& v, std::string_view expected) {
    // Must come before the signed test: is_number_integer is true for unsigned values as well, and
    // reading a large one as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(v, expected));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // The sign is checked before the cast below, which would make a huge positive number
            // of -1.
            if (i < 0)
                return std::unexpected(invalid_value(v, expected));
            if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(v, expected));
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(v, expected));
        }
        return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

JsonResult<Json> parse_json(std::string_view text, ParseOptions options) {
    return Parser(text, options).parse_document();
}

JsonResult<Json> parse_json_refusing_repeats(std::string_view text, const RepeatRule& refuse) {
    // The blanket refusal stays off, since it would decide before the rule was ever asked. The
    // rule is used only during this call.
    return Parser(text, ParseOptions{.reject_duplicate_keys = false}, &refuse).parse_document();
}

std::string to_json_text(const Json& value) {
    // Compact, on one line, with non-ASCII characters left as they are. The replace handler puts
    // U+FFFD for ill-formed UTF-8, where the library's default would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each ill-formed stretch that utf8_prefix measures becomes one U+FFFD: 61 E2 82 62 turns into a,
// one replacement and b. The length is at least 1, so the loop always advances. The result can be
// longer than the input, since one bad byte becomes three.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        bool valid;
        size_t len = utf8_prefix(s, i, valid);
        out.append(valid ? s.substr(i, len) : std::string_view("\xEF\xBF\xBD"));
        i += len;
    }
    return out;
}

namespace {

// Whether one of the eight bytes of `v` is a control character, a quote or a backslash. Each
// test is exact for the word as a whole, though not for its single bytes.
bool needs_escape(uint64_t v) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    // The xor turns a byte equal to the sought character into zero, so both searches become a
    // search for a zero byte.
    const uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
    // Subtracting sets the top bit of a zero byte, or of one below 0x20: 0x0a - 0x20 leaves 0xea.
    // Masking with the inverse drops bytes from 0x80 up, so UTF-8 text does not trigger it. A
    // borrow can mark a neighbouring byte wrongly, but only when a lower byte truly matched, so
    // the yes or no still holds.
    return ((((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((v - kOnes * 0x20) & ~v)) &
            kHigh) != 0;
}

}  // namespace

// Adds text as a quoted JSON string. start is the first byte not yet copied, so a run without
// escapes goes out in one append. Bytes from 0x80 up pass unchecked; a caller unsure of its UTF-8
// uses append_json_string.
void append_json_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time past what needs no escape: most text has none.
        for (uint64_t word; i + 8 <= text.size(); i += 8) {
            // memcpy allows a read at any alignment, and byte order does not matter because only
            // the word as a whole is judged.
            std::memcpy(&word, text.data() + i, 8);
            if (needs_escape(word))
                break;
        }
        // The eight-byte steps may end exactly at the end of the text, where text[i] must not be
        // read.
        if (i == text.size())
            break;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    // What follows the last escape, or the whole text when there was none.
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

void append_json_string(std::string& out, std::string_view text) {
    // Valid text is escaped straight from the input; only ill-formed text pays for a repaired
    // copy.
    if (unicode::is_valid_utf8(text))
        append_json_escaped(out, text);
    else
        append_json_escaped(out, sanitize_utf8(text));
}

void append_json_int(std::string& out, int64_t value) {
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room
    // and its error code is not needed.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Finds commas between elements of the outer array where the text can be split into pieces of at
// least piece_bytes; the last may be shorter. [11,22,33] with 3 gives the single cut 6: the comma
// at 3 closes only two bytes, the one at 6 closes five. An empty list means a closed array with no
// cut, nullopt a text not framed as one array, white space around it included. Elements are not
// validated.
std::optional<std::vector<size_t>> json_array_cuts(std::string_view text, size_t piece_bytes) {
    if (text.size() < 2 || text.front() != '[')
        return std::nullopt;
    std::vector<size_t> cuts;
    // depth counts what is open inside the outer array, so its own commas are those at depth 0.
    size_t depth = 0, piece_start = 1;
    const char* p = text.data();
    for (size_t i = 1; i < text.size(); ++i) {
        switch (p[i]) {
            case '"': {
                // To the string's closing quote: the first quote after an even run of
                // backslashes (most of an answer is strings, so memchr carries the scan).
                size_t open = i;
                for (;;) {
                    const void* q = std::memchr(p + i + 1, '"', text.size() - i - 1);
                    if (q == nullptr)
                        return std::nullopt;
                    i = static_cast<size_t>(static_cast<const char*>(q) - p);
                    // An odd count means the quote itself is escaped, as in "a\"b", and the search
                    // goes on behind it. The count stops at the opening quote, so backslashes
                    // outside the string play no part.
                    size_t slashes = 0;
                    while (i - slashes - 1 > open && p[i - slashes - 1] == '\\') ++slashes;
                    if (slashes % 2 == 0)
                        break;
                }
                break;
            }
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                // Closes the outer array, so it must be a square bracket and the last byte of the
                // text.
                if (depth == 0)
                    return i + 1 == text.size() && p[i] == ']'
                               ? std::optional<std::vector<size_t>>(std::move(cuts))
                               : std::nullopt;
                --depth;
                break;
            case ',':
                if (depth == 0 && i - piece_start >= piece_bytes) {
                    cuts.push_back(i);
                    // The comma belongs to neither piece.
                    piece_start = i + 1;
                }
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

// Words for the "found" half of the error texts. Scalars show their value, with strings quoted and
// escaped as JSON; arrays and objects are named only by kind, which keeps their content out of the
// message.
std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", to_json_text(v));
        case Json::value_t::string:
            return fmt::format("string {}", to_json_text(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// For a value of the wrong kind, where invalid_value is for the right kind outside its range:
// get_u32 answers "invalid type: boolean `true`, expected u32" for true, and "invalid value:
// integer `-1`, expected u32" for -1.
JsonError invalid_type(const Json& got, std::string_view expected) {
    return JsonError{fmt::format("invalid type: {}, expected {}", describe_json(got), expected)};
}

JsonError invalid_value(const Json& got, std::string_view expected) {
    return JsonError{fmt::format("invalid value: {}, expected {}", describe_json(got), expected)};
}

JsonError missing_field(std::string_view name) {
    return JsonError{fmt::format("missing field `{}`", name)};
}

JsonError duplicate_field(std::string_view name) {
    return JsonError{fmt::format("duplicate field `{}`", name)};
}

JsonError invalid_length(size_t length, std::string_view expected) {
    return JsonError{fmt::format("invalid length {}, expected {}", length, expected)};
}

// The getters do not convert between kinds: the number 5 is not accepted as "5", nor 1 as true.
JsonResult<std::string> get_string(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

JsonResult<bool> get_bool(const Json& v) {
    if (!v.is_boolean())
        return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

JsonResult<int32_t> get_i32(const Json& v) {
    return integer_in_range<int32_t>(v, "i32");
}
JsonResult<uint32_t> get_u32(const Json& v) {
    return integer_in_range<uint32_t>(v, "u32");
}
JsonResult<int64_t> get_i64(const Json& v) {
    return integer_in_range<int64_t>(v, "i64");
}
JsonResult<uint64_t> get_u64(const Json& v) {
    return integer_in_range<uint64_t>(v, "u64");
}

// Integers are accepted too, since JSON text may write 2.0 as 2. Those beyond 2^53 may be rounded.
// The unsigned test comes first for the same reason as in integer_in_range.
JsonResult<double> get_f64(const Json& v) {
    if (v.is_number_float())
        return v.get<double>();
    if (v.is_number_unsigned())
        return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer())
        return static_cast<double>(v.get<int64_t>());
    return std::unexpected(invalid_type(v, "f64"));
}

// The pointer leads into object and lasts only as long as that member does. nullptr stands for an
// absent name and for a value that is not an object; a member holding JSON null still gives a
// pointer.
const Json* find_member(const Json& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Turns the nullptr of find_member into an error, so a value that is not an object is also
// reported as a missing field. On success the pointer is never null.
JsonResult<const Json*> get_member(const Json& object, std::string_view name) {
    const Json* m = find_member(object, name);
    if (m == nullptr)
        return std::unexpected(missing_field(name));
    return m;
}

}  // namespace kesa
