// Unicode helpers on UTF-8 text, backed by ICU.
//
// Text limits of the library count Unicode scalar values, not bytes; names are trimmed of every
// White_Space character (the no-break space included); search tokens are runs of Alphabetic
// characters and numbers (Nd, Nl, No). An ill-formed UTF-8 sequence counts as one U+FFFD; the
// cutting helpers keep the original bytes and never split a sequence.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesa::unicode {

// Character properties.
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// Nd, Nl or No.
bool is_number(char32_t c);
// Alphabetic or a number: the characters of a search token.
bool is_alphanumeric(char32_t c);

bool is_valid_utf8(std::string_view text);

// Decodes UTF-8; each ill-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Number of scalar values.
size_t count_scalars(std::string_view text);

// The first max_scalars scalar values, as the original bytes (the text itself when shorter).
std::string_view truncate_scalars(std::string_view text, size_t max_scalars);
// The same cut for a text that is shown: "…" follows where something was cut off.
std::string shorten_scalars(std::string_view text, size_t max_scalars);

// The text in pieces of at most max_bytes bytes (at least 4), each cut before the first byte of
// a sequence, so that no piece splits a character; joined, they give the text. Nothing for "".
std::vector<std::string_view> split_into_pieces(std::string_view text, size_t max_bytes);

// Removes White_Space characters from both ends; inner characters stay as they are.
std::string_view trim_white_space(std::string_view text);

// Maximal runs of alphanumeric characters, in text order; at most max_tokens of them.
std::vector<std::string> alphanumeric_runs(std::string_view text, size_t max_tokens = SIZE_MAX);

// Full case mapping (one character may map to several, "ß" -> "SS"), locale-independent.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding, for case-insensitive comparison.
std::string fold_case(std::string_view text);

}  // namespace kesa::unicode
