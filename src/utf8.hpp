// The UTF-8 decoder of the alert model, under the program's own names: the terminal input and
// the screen decode UTF-8 the same way the log does.
#pragma once

#include "model/utf8.hpp"

namespace kestrune {

using kestrune_core::decode_utf8;
using kestrune_core::Utf8Status;
using kestrune_core::Utf8Step;

}  // namespace kestrune
