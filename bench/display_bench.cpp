// Cost of drawing: building one frame, and admitting an alert with the frame it asks for.
#include <benchmark/benchmark.h>

#include "view/display.hpp"

namespace {

using kestrune::AlertDisplay;
using kestrune::DisplayMode;
using kestrune::DisplaySettings;
using kestrune_core::AlertRow;
using kestrune_core::LocalDateTime;
using kestrune_core::UtcDateTime;

// Pairs a fixed UTC instant on 5 March 2024 with 3600, so at(14, 30, 5) starts from 14:30:05 UTC
// and no input depends on the day of the run.
LocalDateTime at(std::uint32_t h, std::uint32_t m, std::uint32_t s) {
  return {UtcDateTime::from_civil({2024, 3, 5, h, m, s, 0}), 3600};
}

// A row with every cell filled, and breaking news for the second line.
AlertRow full_row() {
  AlertRow row;
  row.timestamp = at(14, 30, 5);
  row.bar_timestamp = at(14, 30, 0);
  row.symbol = "AAPL";
  row.alert_type_code = U'H';
  row.price = 187.42;
  row.move_percent = 3.75;
  row.volume_display = "12.4M";
  row.volume_ratio = 4.2;
  row.tier_display = "A";
  row.country = "US";
  row.float_display = "15.2B (0.7%)";
  row.reverse_split_date = UtcDateTime::from_civil({2024, 1, 7, 0, 0, 0, 0});
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  row.has_breaking_news = true;
  row.breaking_news_keywords = {"FDA", "merger"};
  row.news_headline = "Apple announces a new product line in a press release this morning";
  row.news_sentiment = 0.8F;
  return row;
}

// Adds the same full_row() `lines` times, with the settings' display_lines at that same number;
// audio is off so that filling makes no sound.
AlertDisplay filled(DisplayMode mode, std::uint64_t lines) {
  DisplaySettings settings;
  settings.display_mode = mode;
  settings.display_lines = lines;
  settings.audio_alerts = false;
  // The clock handed in always answers 9:05:03, the time BuildFrame also passes to build_frame, so
  // the real time never enters a run.
  AlertDisplay display(settings, [] { return at(9, 5, 3); });
  for (std::uint64_t i = 0; i < lines; ++i) display.add_alert(full_row());
  return display;
}

// The display is filled once before the timed loop and is const, so each pass builds a frame from
// the same state.
void BuildFrame(benchmark::State& state, DisplayMode mode, std::uint64_t lines) {
  const AlertDisplay display = filled(mode, lines);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = kestrune::build_frame(display, at(9, 5, 3));
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  // Size of the last frame built, a plain value and not a sum or a rate over the iterations.
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BuildFrame, standard_3_rows, DisplayMode::Standard, 3);
BENCHMARK_CAPTURE(BuildFrame, compact_50_rows, DisplayMode::Compact, 50);

// Admitting an alert and taking the frame it asks for, as the screen writer does.
void AddAlertWithRedraw(benchmark::State& state) {
  // One display lives through all iterations, so each alert lands on what the earlier ones left.
  AlertDisplay display = filled(DisplayMode::Standard, 3);
  const AlertRow row = full_row();
  for (auto _ : state) {
    display.add_alert(row);
    const std::string_view output = display.next_output();
    benchmark::DoNotOptimize(output.data());
    // Reports the whole output as taken in one go, so partial writes are not measured.
    display.mark_written(output.size());
  }
}
BENCHMARK(AddAlertWithRedraw);

}  // namespace
