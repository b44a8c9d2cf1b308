// Turns database results into the calendar's error texts (the database layer's display text).
#pragma once

#include "store/database.hpp"
#include "util/error.hpp"

namespace kesa::calendar {

template <class T>
std::expected<T, Error> db(store::DbResult<T>&& result) {
    if (!result)
        return std::unexpected(Error{store::sql_error_message(result.error())});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace kesa::calendar
