/*
 * Answers questions about UTF-8 text: character properties, validity, counts, cuts, tokens and
 * case. Counting, truncating, trimming and token splitting share one decoding loop that hands
 * their callback byte offsets, so results are slices of the original bytes and not re-encoded
 * text. Case mapping goes through an ICU string and back instead, which turns ill-formed input
 * into U+FFFD.
 */
#include "util/unicode.hpp"

#include <algorithm>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kesa::unicode {

namespace {

// Calls f(code_point, begin, end) for each scalar of text, byte offsets of its sequence; an
// ill-formed sequence (its maximal subpart) comes as U+FFFD. f returns false to stop.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT reports an ill-formed sequence as a negative c but still moves i past it, so the
        // loop advances and the bad bytes count as one scalar.
        if (c < 0)
            c = 0xFFFD;
        if (!f(static_cast<char32_t>(c), static_cast<size_t>(start), static_cast<size_t>(i)))
            return;
    }
}

icu::UnicodeString to_icu(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

bool is_white_space(char32_t c) {
    if (c < 0x80)  // the property's only ASCII members: tab to carriage return, and space
        return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_number(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return is_alphabetic(c) || is_number(c);
}

bool is_valid_utf8(std::string_view text) {
    // ASCII runs are by far the most common; check them without decoding.
    size_t i = 0;
    // Tests eight bytes at once: a non-ASCII byte has its top bit set, whatever the byte order.
    // memcpy is used because the text may not be aligned for a uint64_t. On a hit i stays at the
    // start of the word, and the byte loop below finds the exact place.
    for (uint64_t word; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080) != 0)
            break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == text.size())
        return true;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    // Decoding can start here because everything before i is single-byte ASCII, so i lies on a
    // sequence boundary.
    int32_t k = static_cast<int32_t>(i);
    while (k < length) {
        UChar32 c;
        U8_NEXT(s, k, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count is an upper bound and push_back never
    // reallocates.
    out.reserve(text.size());
    for_each_scalar(text, [&](char32_t c, size_t, size_t) {
        out.push_back(c);
        return true;
    });
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the output
    // well-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // The lead byte carries the high bits and each following byte six more: U+00E9 gives 0xC0
        // | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

size_t count_scalars(std::string_view text) {
    size_t n = 0;
    for_each_scalar(text, [&](char32_t, size_t, size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string_view truncate_scalars(std::string_view text, size_t max_scalars) {
    // Fewer bytes than the limit cannot hold more scalars than it.
    if (text.size() <= max_scalars)
        return text;
    // end starts at the full size for text that has more bytes than the limit but not more
    // scalars. Otherwise the first scalar over the limit sets it: "éa" with a limit of 1 stops at
    // "a", whose begin is 2, and keeps the two bytes of "é".
    size_t n = 0, end = text.size();
    for_each_scalar(text, [&](char32_t, size_t begin, size_t) {
        if (n == max_scalars) {
            end = begin;
            return false;
        }
        ++n;
        return true;
    });
    return text.substr(0, end);
}

std::string shorten_scalars(std::string_view text, size_t max_scalars) {
    const std::string_view kept = truncate_scalars(text, max_scalars);
    // The kept part is a prefix, so equal sizes mean nothing was cut. The "…" comes on top of the
    // limit: a shortened text has max_scalars + 1 scalars.
    return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

std::vector<std::string_view> split_into_pieces(std::string_view text, size_t max_bytes) {
    // Four bytes hold the longest sequence, and as the cut below steps back at most three, every
    // piece keeps at least one byte and the loop ends.
    max_bytes = std::max<size_t>(max_bytes, 4);
    auto continues = [&](size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::vector<std::string_view> pieces;
    for (size_t start = 0; start < text.size();) {
        // With max_bytes 4, "abcé" (five bytes) first gets end 4, which is the second byte of "é";
        // one step back gives the pieces "abc" and "é".
        size_t end = std::min(start + max_bytes, text.size());
        // A sequence is at most four bytes; in ill-formed text the cut falls where it falls.
        for (size_t back = 0; end < text.size() && back < 3 && continues(end); ++back) --end;
        // Still on a continuation byte after three steps back: no well-formed sequence looks like
        // this, so the piece takes its full width again.
        if (end < text.size() && continues(end))
            end = std::min(start + max_bytes, text.size());
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

std::string_view trim_white_space(std::string_view text) {
    // first == text.size() stands for "nothing but white space so far"; no real begin can equal
    // it. last moves with every other character, so inner spaces survive: " a b " ends with first
    // 1 and last 4.
    size_t first = text.size(), last = 0;
    for_each_scalar(text, [&](char32_t c, size_t begin, size_t end) {
        if (!is_white_space(c)) {
            if (first == text.size())
                first = begin;
            last = end;
        }
        return true;
    });
    if (first == text.size())
        return text.substr(0, 0);
    return text.substr(first, last - first);
}

std::vector<std::string> alphanumeric_runs(std::string_view text, size_t max_tokens) {
    std::vector<std::string> tokens;
    // The limit is compared only after a token is added, so a limit of 0 would let tokens through
    // without this check.
    if (max_tokens == 0)
        return tokens;
    size_t run_start = 0;
    bool in_run = false;
    for_each_scalar(text, [&](char32_t c, size_t begin, size_t) {
        bool alnum = is_alphanumeric(c);
        if (alnum && !in_run) {
            run_start = begin;
            in_run = true;
        } else if (!alnum && in_run) {
            in_run = false;
            tokens.emplace_back(text.substr(run_start, begin - run_start));
            if (tokens.size() == max_tokens)
                return false;
        }
        return true;
    });
    // A run that reaches the end of the text has no following character to close it, so it is
    // added here. After an early stop in_run is false and nothing more is added.
    if (in_run && tokens.size() < max_tokens)
        tokens.emplace_back(text.substr(run_start));
    return tokens;
}

std::string to_lower(std::string_view text) {
    // The root locale keeps the result the same on every system; under Turkish rules "I" would
    // become a dotless "ı".
    return from_icu(to_icu(text).toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view text) {
    // ASCII maps to ASCII, letter for letter, so most texts (rule keys and values) spare ICU.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return from_icu(to_icu(text).toUpper(icu::Locale::getRoot()));
}

std::string fold_case(std::string_view text) {
    // The default folding leaves out the Turkic mappings. "ß" folds to "ss", so it compares equal
    // to a folded "SS".
    return from_icu(to_icu(text).foldCase(U_FOLD_CASE_DEFAULT));
}

}  // namespace kesa::unicode
