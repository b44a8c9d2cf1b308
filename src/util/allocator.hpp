// How the process's allocator (glibc's malloc) keeps and hands back memory, settled once at
// start-up instead of left to glibc's thresholds, which move with the largest block freed.
//
// Blocks of up to 32 MiB, such as a calendar answer, come from the heap: above glibc's starting
// threshold of 128 kB each got a mapping of its own, whose pages the system zeroes and faults
// in anew at every call (microseconds a page on a virtual machine, milliseconds for a month's
// answer). Free memory at the heap's top is handed back by itself only beyond 64 MiB, as much
// as glibc keeps once a large block has raised its thresholds; the page host hands it back
// after each large answer. Every trim leaves a reserve of 4 MiB at the top, about what a month's
// answer and its expansion take, so that the answer after a large one finds its pages in place.
#pragma once

#include <cstddef>

namespace kesa {

inline constexpr size_t kHeapBlockLimit = size_t{32} << 20;  // the most glibc allows
inline constexpr size_t kHeapTrimThreshold = size_t{64} << 20;
inline constexpr size_t kHeapTopReserve = size_t{4} << 20;

// First thing in the process, before any other thread starts.
void settle_allocator();

// Hands the allocator's free memory back to the system, all but the reserve at the heap's top.
void release_free_memory();

}  // namespace kesa
