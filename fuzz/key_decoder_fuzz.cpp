// Terminal input decoding: any bytes decode without fault, and how the bytes are cut into reads
// does not change the events, as long as no read ends between them and the second part comes
// within the escape delay (no flush between them). Once the delay has passed and any paste's
// deadline with it (a flush), nothing stays pending, and a "q" read after is the q key, whatever
// came before: no input can keep the quit keys from being read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "terminal/key_decoder.hpp"

namespace {

using kestrune::KeyDecoder;

constexpr KeyDecoder::Clock::time_point kReadTime{};
// Reads as the keyboard makes them: at most this many bytes each.
constexpr std::size_t kReadSize = 4096;

void feed_in_reads(KeyDecoder& decoder, std::string_view bytes,
                   std::vector<kestrune::InputEvent>& events) {
  do {
    for (auto& event : decoder.feed(bytes.substr(0, kReadSize), kReadTime)) {
      events.push_back(std::move(event));
    }
    bytes.remove_prefix(std::min(bytes.size(), kReadSize));
  } while (!bytes.empty());
}

std::vector<kestrune::InputEvent> decode(std::string_view first, std::string_view second) {
  KeyDecoder decoder;
  std::vector<kestrune::InputEvent> events;
  feed_in_reads(decoder, first, events);
  feed_in_reads(decoder, second, events);
  for (auto& event : decoder.read_ended()) events.push_back(std::move(event));
  for (auto& event : decoder.flush_pending(kReadTime + kestrune::kPasteIdle)) {
    events.push_back(std::move(event));
  }
  if (decoder.has_pending() || decoder.paste_deadline()) std::abort();

  auto quit = decoder.feed("q", kReadTime + kestrune::kPasteIdle);
  for (auto& event : decoder.read_ended()) quit.push_back(std::move(event));
  const kestrune::InputEvent q = kestrune::KeyEvent{kestrune::Key::Character, U'q'};
  if (quit.size() != 1 || quit.front() != q) std::abort();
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
