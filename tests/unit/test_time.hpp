// Test helpers for date-times: an instant from its UTC calendar parts, and a fixed local zone so
// results that depend on the machine's offset do not depend on the machine.
#pragma once

#include <cstdlib>
#include <ctime>

#include "model/date_time.hpp"

namespace kestrune_test {

/// The instant at the given UTC date and time.
inline kestrune_core::UtcDateTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                      unsigned s, unsigned ns = 0) {
  return kestrune_core::UtcDateTime::from_civil(kestrune_core::CivilTime{y, mo, d, h, mi, s, ns});
}

/// Sets this process's zone to one with daylight saving time, given as a rule so no zone
/// database is needed: UTC+1 in winter, UTC+2 from the last Sunday of March to the last Sunday
/// of October.
inline void use_fixed_time_zone() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

}  // namespace kestrune_test
