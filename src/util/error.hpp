// Error handling shared by every subsystem.
//
// Functions return std::expected<T, E>. A subsystem's error type carries the exact display text
// that reaches the page. TRY unwraps a value or returns its error from the enclosing function;
// it relies on GCC's statement expressions.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kesa {

// A failure described only by its display text.
struct Error {
    std::string text;
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace kesa

#define KESA_TRY_CONCAT_(a, b) a##b
#define KESA_TRY_CONCAT(a, b) KESA_TRY_CONCAT_(a, b)

// TRY(expr): evaluates to the value of a std::expected, or returns its error.
// The enclosing function's error type must be constructible from the expression's error type.
#define TRY(...)                                                                \
    ({                                                                          \
        auto&& KESA_TRY_CONCAT(try_result_, __LINE__) = (__VA_ARGS__);          \
        if (!KESA_TRY_CONCAT(try_result_, __LINE__).has_value())                \
            return std::unexpected(                                             \
                std::move(KESA_TRY_CONCAT(try_result_, __LINE__)).error());     \
        std::move(KESA_TRY_CONCAT(try_result_, __LINE__)).value();              \
    })

// TRY_VOID(expr): for std::expected<void, E>.
#define TRY_VOID(...)                                                           \
    do {                                                                        \
        auto&& KESA_TRY_CONCAT(try_result_, __LINE__) = (__VA_ARGS__);          \
        if (!KESA_TRY_CONCAT(try_result_, __LINE__).has_value())                \
            return std::unexpected(                                             \
                std::move(KESA_TRY_CONCAT(try_result_, __LINE__)).error());     \
    } while (false)
