#include "app/heap_settings.hpp"

#include <malloc.h>

namespace kestrune {

bool fix_heap_settings() {
  // mallopt returns 1 when it took the value. Setting either threshold also ends glibc's
  // dynamic adjustment of both.
  bool taken = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold)) == 1;
  taken = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold)) == 1 && taken;
  taken = mallopt(M_ARENA_MAX, kHeapArenas) == 1 && taken;
  return taken;
}

}  // namespace kestrune
