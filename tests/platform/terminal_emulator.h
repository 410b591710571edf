// A real terminal emulator (libvterm) that the renderer's bytes are fed to,
// and what the tests read back from it: glyphs, colours as DOS colour
// numbers, and the parameters of the SGR sequences sent.
#pragma once

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/cp437.h"
#include "platform/terminal/screen.h"
#include "platform/terminal/terminal_renderer.h"

namespace kx::testing {

struct Rgb {
  int r, g, b;
};

inline constexpr Rgb kVga[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};
// xterm's default ANSI colours in DOS order: what a typical terminal shows.
inline constexpr Rgb kXterm[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xEE}, {0x00, 0xCD, 0x00}, {0x00, 0xCD, 0xCD},
    {0xCD, 0x00, 0x00}, {0xCD, 0x00, 0xCD}, {0xCD, 0xCD, 0x00}, {0xE5, 0xE5, 0xE5},
    {0x7F, 0x7F, 0x7F}, {0x5C, 0x5C, 0xFF}, {0x00, 0xFF, 0x00}, {0x00, 0xFF, 0xFF},
    {0xFF, 0x00, 0x00}, {0xFF, 0x00, 0xFF}, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF},
};
inline constexpr int kAnsiToDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// WCAG contrast ratio of two colours.
inline double Contrast(const Rgb& a, const Rgb& b) {
  const auto lum = [](const Rgb& c) {
    const auto lin = [](int v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  };
  const double la = lum(a);
  const double lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class Emulator {
 public:
  explicit Emulator(int rows = kScreenRows, int cols = kScreenCols)
      : vt_(vterm_new(rows, cols), vterm_free) {
    vterm_set_utf8(vt_.get(), 1);
    screen_ = vterm_obtain_screen(vt_.get());
    vterm_screen_reset(screen_, 1);
  }
  void Feed(const std::string& bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }

  VTermScreenCell Cell(int row, int col) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &cell);
    return cell;
  }
  char32_t Glyph(int row, int col) const {
    const VTermScreenCell c = Cell(row, col);
    return c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
  }
  VTermPos Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
    return pos;
  }

 private:
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
  VTermScreen* screen_;
};

// The colour of an entry of the 256-colour palette from 16 on.
inline Rgb PaletteRgb(int index) {
  if (index >= 232) return {8 + 10 * (index - 232), 8 + 10 * (index - 232), 8 + 10 * (index - 232)};
  constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int i = index - 16;
  return {kLevels[i / 36], kLevels[i / 6 % 6], kLevels[i % 6]};
}

// The DOS colour a terminal colour shows in a colour mode, -1 when it is
// none of them. A palette entry counts when it is close to the VGA colour.
inline int DosColour(const VTermColor& c, ColorMode mode) {
  switch (mode) {
    case ColorMode::Ansi8:
    case ColorMode::Ansi16: {
      if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx > (mode == ColorMode::Ansi8 ? 7 : 15)) {
        return -1;
      }
      const int i = c.indexed.idx;
      return i < 8 ? kAnsiToDos[i] : 8 + kAnsiToDos[i - 8];
    }
    case ColorMode::Palette256: {
      if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx < 16) return -1;
      const Rgb p = PaletteRgb(c.indexed.idx);
      for (int i = 0; i < 16; ++i) {
        if (std::abs(p.r - kVga[i].r) <= 12 && std::abs(p.g - kVga[i].g) <= 12 &&
            std::abs(p.b - kVga[i].b) <= 12) {
          return i;
        }
      }
      return -1;
    }
    case ColorMode::TrueColor:
      if (!VTERM_COLOR_IS_RGB(&c)) return -1;
      for (int i = 0; i < 16; ++i) {
        if (c.rgb.red == kVga[i].r && c.rgb.green == kVga[i].g && c.rgb.blue == kVga[i].b) return i;
      }
      return -1;
    default:
      return -1;
  }
}

// A bright foreground that the ANSI modes cannot show readably on its
// background (with eight colours, bold may show the dark colour); in the
// 256-colour and 24-bit modes, such a pair whose VGA colours are under 3:1.
inline bool Unreadable(int fg, int bg, ColorMode mode) {
  if (fg < 8 || mode == ColorMode::None || mode == ColorMode::Mono) return false;
  double c = Contrast(kXterm[fg], kXterm[bg]);
  if (mode == ColorMode::Ansi8) c = std::min(c, Contrast(kXterm[fg - 8], kXterm[bg]));
  if (mode == ColorMode::Palette256 || mode == ColorMode::TrueColor) {
    return c < 2.0 && Contrast(kVga[fg], kVga[bg]) < 3.0;
  }
  return c < 2.0;
}

// The palette a colour mode is judged on: the VGA colours where the
// terminal is told them, xterm's ANSI colours otherwise.
inline const Rgb* ShownPalette(ColorMode mode) {
  return mode == ColorMode::Palette256 || mode == ColorMode::TrueColor ? kVga : kXterm;
}

// Every cell of the emulator against the screen in memory (glyph, colours
// and blink), and the cursor. An unreadable foreground must have been
// replaced by a readable black or white.
inline void ExpectSame(const Emulator& term, const TextScreen& screen, ColorMode mode,
                       int rows = 25, int cols = 80) {
  int faults = 0;
  for (int r = 1; r <= rows && faults < 5; ++r) {
    for (int c = 1; c <= cols && faults < 5; ++c) {
      const Cell& want = screen.At(r, c);
      const VTermScreenCell got = term.Cell(r, c);
      const char32_t glyph = Cp437Glyph(want.ch);
      const char32_t shown = term.Glyph(r, c);
      const int wantFg = want.attr & 15;
      const int bg = (want.attr >> 4) & 7;
      int fg = DosColour(got.fg, mode);
      if (mode == ColorMode::Ansi8 && fg >= 0 && got.attrs.bold) fg += 8;
      const Rgb* palette = ShownPalette(mode);
      const bool fgOk = Unreadable(wantFg, bg, mode) ? (fg == 0 || fg == 7 || fg == 15) &&
                                                           Contrast(palette[fg], palette[bg]) >= 3
                                                     : fg == wantFg;
      const bool ok = shown == (glyph == 0 ? U' ' : glyph) && got.chars[1] == 0 && fgOk &&
                      DosColour(got.bg, mode) == bg &&
                      static_cast<bool>(got.attrs.blink) == static_cast<bool>(want.attr & 0x80);
      if (!ok) {
        ++faults;
        ADD_FAILURE() << "cell " << r << "," << c << ": code " << int(want.ch) << " attr "
                      << int(want.attr) << " shows U+" << std::hex
                      << static_cast<std::uint32_t>(shown) << std::dec << " fg " << fg << " bg "
                      << DosColour(got.bg, mode) << " blink " << got.attrs.blink;
      }
    }
  }
  const VTermPos cur = term.Cursor();
  EXPECT_EQ(cur.row + 1, std::min(screen.CursorRow(), rows));
  EXPECT_EQ(cur.col + 1, std::min(screen.CursorColumn(), cols));
}

// The parameters of every SGR sequence (ESC [ ... m) in the bytes.
inline std::vector<int> SgrParameters(const std::string& bytes) {
  std::vector<int> params;
  for (std::size_t i = bytes.find("\x1b["); i != std::string::npos;
       i = bytes.find("\x1b[", i + 1)) {
    std::size_t end = i + 2;
    while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
    if (end >= bytes.size() || bytes[end] != 'm') continue;
    int value = 0;
    for (std::size_t k = i + 2; k <= end; ++k) {
      if (bytes[k] == ';' || k == end) {
        params.push_back(value);
        value = 0;
      } else if (bytes[k] >= '0' && bytes[k] <= '9') {
        value = value * 10 + (bytes[k] - '0');
      }
    }
  }
  return params;
}

inline bool IsColourParameter(int p) {
  return (p >= 30 && p <= 49) || (p >= 90 && p <= 97) || (p >= 100 && p <= 107);
}

}  // namespace kx::testing
