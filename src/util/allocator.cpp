#include "util/allocator.hpp"

#include <malloc.h>

namespace kesa {

void settle_allocator() {
    // Setting any of these also stops glibc from moving the thresholds after large frees.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
    mallopt(M_TOP_PAD, static_cast<int>(kHeapTopReserve));
}

void release_free_memory() {
    malloc_trim(kHeapTopReserve);
}

}  // namespace kesa
