// to_alert_row: turns an evaluated alert from the broker into a display row.
//
// Pure apart from reading the machine's time zone (times are shown in local time): no I/O, no
// state, and it cannot fail. The row owns copies of every text and list; the alert is not
// changed. The kind letter and name come from `alert_type`; the price move, detail text and
// measures of each kind come from the variant of `details`, which may differ.
#pragma once

#include "model/alert_row.hpp"
#include "model/evaluated_alert.hpp"

namespace kestrune_core {

/// The one-letter code and display name of an alert kind: H "HOD Break", L "LOD Break",
/// V "Volume Accel", T "Top Reversal", B "Bottom Reversal", S "Squeeze", M "Micro Squeeze".
char32_t alert_type_code(AlertType type);
std::string_view alert_type_display(AlertType type);

/// Float text of a row: the compact share count, with "(15%)" short interest when known;
/// no value without a float.
std::optional<std::string> float_text(std::optional<std::int64_t> float_shares,
                                      std::optional<double> short_percent);

/// Builds the display row of `alert`.
AlertRow to_alert_row(const EvaluatedAlert& alert);

}  // namespace kestrune_core
