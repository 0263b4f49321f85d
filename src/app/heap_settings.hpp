// The allocator's settings for the process, fixed once at start-up before any thread runs.
//
// A broker connection lives on a thread of its own and allocates buffers of 128 KiB (rabbitmq-c's
// inbound socket buffer; its outbound buffer and pool pages are frame_max long), and a failover
// opens the next connection on a new thread while the old one still runs. With glibc's defaults,
// the first freed block of 128 KiB or more raises the size from which blocks are mapped on their
// own, so later buffers of that size come from the heap and stay there as free space once freed;
// and a thread whose first allocation finds no arena free gets a new one, whose free space no
// other arena can use.
//
// Here: a block of kHeapMmapThreshold or more that no free space of the heap holds is mapped on
// its own, and unmapped when freed, however large a block was freed before; free space at the top
// of the heap beyond kHeapTrimThreshold goes back to the system; all threads share one arena, so
// what one connection freed serves the next.
//
//     int main(int argc, char** argv) {
//       kestrune::fix_heap_settings();
//       ...
#pragma once

#include <cstddef>

namespace kestrune {

inline constexpr std::size_t kHeapMmapThreshold = 128 * 1024;
inline constexpr std::size_t kHeapTrimThreshold = 128 * 1024;
inline constexpr int kHeapArenas = 1;

/// Applies the settings above; false when the allocator refused one of them. Call it before the
/// first thread starts (the arena limit holds only for threads that have not allocated yet).
bool fix_heap_settings();

}  // namespace kestrune
