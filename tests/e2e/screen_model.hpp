// ScreenModel: what a terminal shows after it took some output, for tests that compare whole
// screens.
//
// It models a terminal with no output processing (the raw mode the program runs in): a line
// feed moves down one line in the same column and a carriage return goes back to column 0.
// It knows what the program writes: printable UTF-8 (wide characters take two cells,
// combining marks join the character before them, widths as the program's text cells count
// them), CR, LF, BEL, cursor up (CSI n A), home (CSI H), erase line (CSI K) and erase display
// (CSI 2 J); SGR and every other sequence change no cell. A line that reaches the right
// margin wraps on its next character, and a line feed on the last line scrolls.
//
//     ScreenModel screen(24, 80);
//     screen.feed(output);
//     EXPECT_EQ(screen.lines(), expected);
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/utf8.hpp"
#include "view/text_cells.hpp"

namespace kestrune_test {

class ScreenModel {
 public:
  ScreenModel(std::size_t rows, std::size_t columns)
      : columns_(columns), cells_(rows, std::vector<std::string>(columns, " ")) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const char c = bytes.front();
      if (c == '\x1b') {
        bytes.remove_prefix(escape(bytes));
        continue;
      }
      if (c == '\r') {
        column_ = 0;
        pending_wrap_ = false;
      } else if (c == '\n') {
        line_feed();
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        const auto step = kestrune_core::decode_utf8(bytes);
        const std::size_t length = step.status == kestrune_core::Utf8Status::Ok ? step.length : 1;
        const int width =
            step.status == kestrune_core::Utf8Status::Ok ? kestrune::cell_width(step.scalar) : 1;
        put(bytes.substr(0, length), static_cast<std::size_t>(width));
        bytes.remove_prefix(length);
        continue;
      }
      bytes.remove_prefix(1);
    }
  }

  /// Every line of the screen, without the spaces at its end.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& row : cells_) {
      std::string line;
      for (const auto& cell : row) line += cell;
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back(line);
    }
    return out;
  }

 private:
  void line_feed() {
    pending_wrap_ = false;
    if (row_ + 1 < cells_.size()) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(columns_, " ");
  }

  void put(std::string_view character, std::size_t width) {
    if (width == 0) {
      // A combining mark joins the character before it.
      const std::size_t at = column_ > 0 ? column_ - 1 : 0;
      cells_[row_][pending_wrap_ ? columns_ - 1 : at] += character;
      return;
    }
    if (pending_wrap_ || column_ + width > columns_) {
      column_ = 0;
      line_feed();
    }
    cells_[row_][column_] = std::string(character);
    if (width == 2 && column_ + 1 < columns_) cells_[row_][column_ + 1] = "";
    column_ += width;
    if (column_ >= columns_) {
      column_ = columns_ - 1;
      pending_wrap_ = true;
    }
  }

  // Bytes of the sequence at the front of `bytes`, after applying it.
  std::size_t escape(std::string_view bytes) {
    if (bytes.size() < 2) return bytes.size();
    if (bytes[1] != '[') return 2;
    std::size_t i = 2;
    while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
    if (i == bytes.size()) return i;
    const std::string params(bytes.substr(2, i - 2));
    const std::size_t n = params.empty() ? 0 : std::stoul(params.substr(0, params.find(';')));
    pending_wrap_ = pending_wrap_ && bytes[i] == 'm';
    switch (bytes[i]) {
      case 'A':
        row_ -= std::min(row_, n == 0 ? 1 : n);
        break;
      case 'H':
        row_ = 0;
        column_ = 0;
        break;
      case 'K':
        for (std::size_t col = column_; col < columns_; ++col) cells_[row_][col] = " ";
        break;
      case 'J':
        if (n == 2) {
          for (auto& row : cells_) row.assign(columns_, " ");
        }
        break;
      default:
        break;
    }
    return i + 1;
  }

  std::size_t columns_;
  std::vector<std::vector<std::string>> cells_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool pending_wrap_ = false;
};

}  // namespace kestrune_test
