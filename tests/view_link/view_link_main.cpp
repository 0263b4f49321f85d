// Links the view library and nothing else: if any view code needed the terminal, the sources or
// the application, this program would not link. It draws one frame to show the view works alone.
#include <cstdio>

#include "view/display.hpp"

int main() {
  kestrune::AlertDisplay display(kestrune::DisplaySettings{},
                                 [] { return kestrune_core::LocalDateTime{}; });
  const std::string frame = kestrune::build_frame(display, kestrune_core::LocalDateTime{});
  std::fwrite(frame.data(), 1, frame.size(), stdout);
  return frame.empty() ? 1 : 0;
}
