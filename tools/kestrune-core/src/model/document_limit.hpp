// The largest feed document the sources read, shared by the WebSocket and broker consumers.
//
// A document longer than `MAX_DOCUMENT_BYTES` is refused before it is parsed, as a document that
// cannot be read: its reason is `document_too_large(size)`. Pure; usable from any thread.
//
//     if (body.size() > MAX_DOCUMENT_BYTES) reason = document_too_large(body.size());
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace kestrune_core {

/// 1 MiB: far more than any alert or news document needs, small enough that a few buffered
/// refusals cannot fill memory.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 1024 * 1024;

/// The failure reason for a document of `size` bytes, larger than `MAX_DOCUMENT_BYTES`.
inline std::string document_too_large(std::size_t size) {
  return fmt::format("document of {} bytes is larger than the limit of {} bytes", size,
                     MAX_DOCUMENT_BYTES);
}

}  // namespace kestrune_core
