// Revisions: every change of a row raises its revision by one. A revision pulled from another
// device may already stand at the top of the range; it stays there rather than wrapping round to
// a negative number, which the server and the sync state would read as older than any.
//
// The same rule is the SQL function next_revision(x) on every connection the Database opens, so
// that statements raise in place: "UPDATE notes SET revision=next_revision(revision) ...".
#pragma once

#include <cstdint>
#include <limits>

namespace kesa::store {

inline constexpr int64_t next_revision(int64_t revision) {
    return revision < std::numeric_limits<int64_t>::max() ? revision + 1 : revision;
}

}  // namespace kesa::store
