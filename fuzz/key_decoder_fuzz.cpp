// Terminal input decoding: any bytes decode without fault, and how the bytes are cut into reads
// does not change the events, as long as no read ends between them and the second part comes
// within the escape delay (no flush between them). Once the delay has passed (a flush), nothing
// stays pending outside a paste.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "terminal/key_decoder.hpp"

namespace {

std::vector<kestrune::InputEvent> decode(std::string_view first, std::string_view second) {
  kestrune::KeyDecoder decoder;
  std::vector<kestrune::InputEvent> events = decoder.feed(first);
  for (auto& event : decoder.feed(second)) events.push_back(std::move(event));
  for (auto& event : decoder.read_ended()) events.push_back(std::move(event));
  for (auto& event : decoder.flush_pending()) events.push_back(std::move(event));
  if (decoder.has_pending()) std::abort();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the rest is cut in two.
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

  const auto whole = decode(input, {});
  const auto split = decode(input.substr(0, cut), input.substr(cut));
  if (whole != split) std::abort();
  for (const auto& event : whole) (void)kestrune::is_quit_key(event);
  return 0;
}
