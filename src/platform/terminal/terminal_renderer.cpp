#include "platform/terminal/terminal_renderer.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <term.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/os/cp437.h"
#include "platform/os/safe_text.h"
#include "platform/os/utf8.h"

namespace kx {

namespace {

struct Rgb {
  int r, g, b;
};

// The VGA text-mode palette, in DOS colour order.
constexpr Rgb kVgaPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// The sixteen ANSI colours as xterm shows them by default, in DOS colour
// order: most terminal themes are close to it, so the ANSI modes judge
// contrast on it.
constexpr Rgb kAnsiPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xEE}, {0x00, 0xCD, 0x00}, {0x00, 0xCD, 0xCD},
    {0xCD, 0x00, 0x00}, {0xCD, 0x00, 0xCD}, {0xCD, 0xCD, 0x00}, {0xE5, 0xE5, 0xE5},
    {0x7F, 0x7F, 0x7F}, {0x5C, 0x5C, 0xFF}, {0x00, 0xFF, 0x00}, {0x00, 0xFF, 0xFF},
    {0xFF, 0x00, 0x00}, {0xFF, 0x00, 0xFF}, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF},
};

// DOS colour order (blue before red) to the ANSI order (red before blue).
constexpr int kDosToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The contrast ratio below which a bright foreground is not readable on its
// background in the ANSI modes.
constexpr double kMinContrast = 2.0;

double Luminance(const Rgb& c) {
  const auto linear = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double Contrast(const Rgb& a, const Rgb& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The foreground the ANSI modes show: the colour asked for, but a bright one
// too close to its background (15 on 7 is about 1.3:1) becomes black or
// white, whichever stands out more. With eight colours a bright foreground is
// bold, which many terminals show in the dark colour, so both must be
// readable, and the white chosen is light grey, which needs no bold.
int ReadableForeground(int fg, int bg, bool eightColours) {
  if (fg < 8) return fg;
  double contrast = Contrast(kAnsiPalette[fg], kAnsiPalette[bg]);
  if (eightColours) {
    contrast = std::min(contrast, Contrast(kAnsiPalette[fg - 8], kAnsiPalette[bg]));
  }
  if (contrast >= kMinContrast) return fg;
  const int white = eightColours ? 7 : 15;
  return Contrast(kAnsiPalette[0], kAnsiPalette[bg]) >=
                 Contrast(kAnsiPalette[white], kAnsiPalette[bg])
             ? 0
             : white;
}

// The contrast ratio below which the VGA colours themselves are hard to read
// (15 on 7 is about 2.3:1, 14 and 15 on 3 about 2.5 to 2.7:1).
constexpr double kMinVgaContrast = 3.0;

// The foreground the 256-colour and 24-bit modes show: the VGA colour asked
// for, but a pair under 3:1 that the sixteen-colour mode mends gets the
// sixteen-colour mode's substitute, so every mode reads the same.
int ReadableVgaForeground(int fg, int bg) {
  const int shown = ReadableForeground(fg, bg, false);
  if (shown == fg || Contrast(kVgaPalette[fg], kVgaPalette[bg]) >= kMinVgaContrast) return fg;
  return shown;
}

// An entry of the 256-colour palette from 16 on: the 6x6x6 cube, then the
// grey ramp.
Rgb PaletteColour(int index) {
  if (index >= 232) {
    const int v = 8 + 10 * (index - 232);
    return {v, v, v};
  }
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int i = index - 16;
  return {kLevels[i / 36], kLevels[i / 6 % 6], kLevels[i % 6]};
}

// The entry nearest a colour among the 240 whose colours are fixed (the
// first sixteen follow the terminal's theme).
int NearestPaletteEntry(const Rgb& c) {
  int best = 16;
  int bestDistance = 1 << 30;
  for (int i = 16; i < 256; ++i) {
    const Rgb p = PaletteColour(i);
    const int d = (p.r - c.r) * (p.r - c.r) + (p.g - c.g) * (p.g - c.g) + (p.b - c.b) * (p.b - c.b);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

std::string Rgb24(int base, const Rgb& c) {
  return ";" + std::to_string(base) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) +
         ";" + std::to_string(c.b);
}

// A cell whose foreground is its background shows nothing; without colours
// it shows a blank, as it does in colour.
bool Hidden(unsigned char attr, ColorMode mode) {
  return (mode == ColorMode::None || mode == ColorMode::Mono) && (attr & 0x0F) == ((attr >> 4) & 7);
}

// The parameters after the reset that show the colours of an attribute byte.
std::string ColourParameters(int fg, int bg, ColorMode mode) {
  switch (mode) {
    case ColorMode::None:
      return {};
    case ColorMode::Mono: {
      // A background lighter than its text is reverse video, a bright text bold.
      std::string s;
      if (Luminance(kVgaPalette[bg]) > Luminance(kVgaPalette[fg])) s += ";7";
      if (fg >= 8) s += ";1";
      return s;
    }
    case ColorMode::Ansi8: {
      const int shown = ReadableForeground(fg, bg, true);
      return ";" + std::to_string(30 + kDosToAnsi[shown & 7]) + (shown >= 8 ? ";1" : "") + ";" +
             std::to_string(40 + kDosToAnsi[bg]);
    }
    case ColorMode::Ansi16: {
      const int shown = ReadableForeground(fg, bg, false);
      return ";" + std::to_string(shown < 8 ? 30 + kDosToAnsi[shown] : 90 + kDosToAnsi[shown - 8]) +
             ";" + std::to_string(40 + kDosToAnsi[bg]);
    }
    case ColorMode::Palette256:
      return ";38;5;" +
             std::to_string(NearestPaletteEntry(kVgaPalette[ReadableVgaForeground(fg, bg)])) +
             ";48;5;" + std::to_string(NearestPaletteEntry(kVgaPalette[bg]));
    case ColorMode::TrueColor:
      return Rgb24(38, kVgaPalette[ReadableVgaForeground(fg, bg)]) + Rgb24(48, kVgaPalette[bg]);
  }
  return {};
}

std::string Attribute(unsigned char attr, ColorMode mode) {
  if (mode == ColorMode::None) return {};
  std::string s = "\x1b[0" + ColourParameters(attr & 0x0F, (attr >> 4) & 0x07, mode);
  if (attr & 0x80) s += ";5";
  return s + "m";
}

// A glyph that a terminal would take as a control character is never sent.
char32_t SafeGlyph(unsigned char code) {
  const char32_t g = Cp437Glyph(code);
  if (g < 0x20 || (g >= 0x7F && g < 0xA0)) return U'?';
  return g;
}

// Glyphs on a terminal whose character set is not UTF-8: the name of each
// code's form in the terminal's line-drawing set (terminfo acsc; a blank for
// none) and its ASCII stand-in ('_': none, a '?' is sent), for codes 0 to 31
// and 128 to 255, sixteen a line. Double lines become single ones in the
// line-drawing set and '=' and '|' in ASCII.
constexpr std::string_view kLineLow =
    "    `  ~        "
    "+,      -.+,  -.";
constexpr std::string_view kAsciiLow =
    " ______*_o_____*"
    "><_!__-_^v><_-^v";
constexpr std::string_view kLineHigh =
    "                "
    "            }   "
    "                "
    "aaaxuuukkuxkjjjk"
    "mvwtqnttmlvwtqnv"
    "vwwmmllnnjl0    "
    "   {            "
    " gzy    f~~     ";
constexpr std::string_view kAsciiHigh =
    "CueaaaaceeeiiiAA"
    "E__ooouuyOUc_Y_f"
    "aiounNao_--__!<>"
    "###|++++++|+++++"
    "++++-++++++++=++"
    "+++++++++++#####"
    "________________"
    "=_><__/~_.._n2# ";
static_assert(kLineLow.size() == 32 && kAsciiLow.size() == 32);
static_assert(kLineHigh.size() == 128 && kAsciiHigh.size() == 128);

struct NarrowGlyph {
  char lineDrawing;  // 0: none
  char ascii;
};

NarrowGlyph Narrow(unsigned char code) {
  const auto form = [](char line, char ascii) {
    return NarrowGlyph{line == ' ' ? '\0' : line, ascii == '_' ? '?' : ascii};
  };
  if (code < 0x20) return form(kLineLow[code], kAsciiLow[code]);
  if (code < 0x7F) return {0, static_cast<char>(code)};
  if (code == 0x7F) return {0, '?'};
  return form(kLineHigh[code - 0x80], kAsciiHigh[code - 0x80]);
}

// A notice broken between words into lines of at most `width` characters.
std::vector<std::string> WrapWords(std::string_view text, int width) {
  std::vector<std::string> rows(1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    std::string& line = rows.back();
    if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
      rows.emplace_back(word);
    } else {
      line += (line.empty() ? "" : " ") + std::string(word);
    }
    rows.back().resize(std::min<std::size_t>(rows.back().size(), std::max(width, 1)));
    start = end + 1;
  }
  return rows;
}

// -- Reading the terminal's capabilities --

std::string WithoutPadding(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '<') {
      const std::size_t end = s.find('>', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string TerminfoString(const char* name) {
  const char* s = tigetstr(const_cast<char*>(name));
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return WithoutPadding(s);
}

ColorMode ColorModeFor(const TerminalEnvironment& env, int colors, bool attributes) {
  if (env.noColor || colors < 8) return attributes ? ColorMode::Mono : ColorMode::None;
  if (env.trueColor || colors >= 0x1000000) return ColorMode::TrueColor;
  if (colors >= 256) return ColorMode::Palette256;
  if (colors >= 16) return ColorMode::Ansi16;
  return ColorMode::Ansi8;
}

bool NamesUtf8(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// The character set of the locale the environment names (the same one
// setlocale(LC_CTYPE, "") would choose), without changing the process's
// locale. A locale that is not installed is judged by its name.
bool LocaleIsUtf8() {
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    const bool utf8 = NamesUtf8(nl_langinfo_l(CODESET, loc));
    freelocale(loc);
    return utf8;
  }
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return NamesUtf8(value);
  }
  return false;
}

// A common family of terminals and the built-in description it is drawn
// with when terminfo lacks the type.
struct TerminalFamily {
  const char* description;
  int colors;  // 0: none, bold and reverse only
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The family a terminal type names, or none. Types are matched in lower case;
// a type such as "foot-extra" or "alacritty-direct" belongs to its family.
std::optional<TerminalFamily> FamilyOf(std::string_view term) {
  std::string t(term);
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto named = [&t](std::string_view name) {
    return t == name || StartsWith(t, std::string(name) + "-");
  };
  if (t.find("256color") != std::string::npos || StartsWith(t, "xterm") || named("alacritty") ||
      named("kitty") || named("foot") || named("wezterm")) {
    return TerminalFamily{"xterm-256color", 256};
  }
  if (StartsWith(t, "screen") || StartsWith(t, "tmux")) return TerminalFamily{"screen", 8};
  if (StartsWith(t, "rxvt")) return TerminalFamily{"rxvt", 16};
  // The VT100 line from vt100 to vt5xx (the VT52 places the cursor otherwise).
  if (t.size() >= 5 && StartsWith(t, "vt") && t[2] >= '1' && t[2] <= '5' &&
      std::isdigit(static_cast<unsigned char>(t[3])) &&
      std::isdigit(static_cast<unsigned char>(t[4]))) {
    return TerminalFamily{"vt100", 0};
  }
  return std::nullopt;
}

// The built-in description of a family: the defaults of TerminalCaps (ANSI
// cursor addressing, clearing and cursor visibility) with the VT100
// line-drawing set and the family's colours.
TerminalCaps BuiltInCaps(const TerminalEnvironment& env, const TerminalFamily& family) {
  TerminalCaps caps;
  caps.known = false;
  caps.builtIn = family.description;
  caps.utf8 = env.utf8;
  caps.colors = family.colors;
  caps.color = ColorModeFor(env, family.colors, true);
  caps.lineDrawingPairs = "``aaffggiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
  caps.enterLineDrawing = "\x1b(0";
  caps.exitLineDrawing = "\x1b(B";
  return caps;
}

}  // namespace

void AppendAsciiGlyph(std::string& out, unsigned char code) { out += Narrow(code).ascii; }

std::string AsciiText(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceAt(utf8, i, cp);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      const std::string code = Utf8ToCp437(utf8.substr(i, n));
      const auto c = static_cast<unsigned char>(code.empty() ? '?' : code[0]);
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);  // '?' for a character code page 437 lacks
      } else {
        AppendAsciiGlyph(out, c);
      }
    }
    i += n;
  }
  return out;
}

TerminalEnvironment TerminalEnvironmentFromProcess() {
  TerminalEnvironment env;
  if (const char* term = std::getenv("TERM")) env.term = term;
  const char* noColor = std::getenv("NO_COLOR");
  env.noColor = noColor && *noColor;
  if (const char* ct = std::getenv("COLORTERM")) {
    const std::string_view v = ct;
    env.trueColor = v == "truecolor" || v == "24bit";
  }
  env.utf8 = LocaleIsUtf8();
  return env;
}

TerminalCaps ReadTerminalCaps(const TerminalEnvironment& env) {
  TerminalCaps caps;
  caps.utf8 = env.utf8;
  int err = 0;
  if (env.term.empty() || setupterm(env.term.c_str(), -1, &err) != 0) {
    if (const std::optional<TerminalFamily> family = FamilyOf(env.term)) {
      return BuiltInCaps(env, *family);
    }
    caps.known = false;
    caps.addressable = false;
    caps.colors = 0;
    caps.color = ColorMode::None;
    return caps;
  }
  caps.cursorAddress = TerminfoString("cup");
  caps.clearScreen = TerminfoString("clear");
  caps.hideCursor = TerminfoString("civis");
  caps.showCursor = TerminfoString("cnorm");
  caps.lineDrawingPairs = TerminfoString("acsc");
  caps.enterLineDrawing = TerminfoString("smacs");
  caps.exitLineDrawing = TerminfoString("rmacs");
  caps.enableLineDrawing = TerminfoString("enacs");
  caps.lastCellScrolls =
      tigetflag(const_cast<char*>("am")) > 0 && tigetflag(const_cast<char*>("xenl")) <= 0;
  caps.autoMarginsOff = TerminfoString("rmam");
  caps.autoMarginsOn = TerminfoString("smam");
  caps.insertOne = TerminfoString("ich1");
  if (caps.insertOne.empty()) {
    const std::string ich = TerminfoString("ich");
    if (!ich.empty()) {
      const char* one = tiparm(ich.c_str(), 1);
      if (one) caps.insertOne = one;
    }
  }
  caps.enterInsert = TerminfoString("smir");
  caps.exitInsert = TerminfoString("rmir");
  caps.colors = tigetnum(const_cast<char*>("colors"));
  const bool generic =
      tigetflag(const_cast<char*>("gn")) > 0 || tigetflag(const_cast<char*>("hc")) > 0;
  caps.addressable = !caps.cursorAddress.empty() && !generic;
  const bool attributes = TerminfoString("sgr0").find("\x1b[") != std::string::npos;
  caps.color = ColorModeFor(env, caps.colors, attributes);
  del_curterm(cur_term);
  return caps;
}

std::string BuiltInNote(const TerminalEnvironment& env, const TerminalCaps& caps) {
  if (caps.builtIn.empty()) return {};
  return "kxvault: TERM=" + SafeText(env.term, TextEncoding::kUtf8) +
         " is not in terminfo; drawn as " + caps.builtIn + ", built in";
}

TerminalRenderer::TerminalRenderer(const TerminalCaps& caps, int rows, int cols) : caps_(caps) {
  for (int a = 0; a < 256; ++a) sgr_[a] = Attribute(static_cast<unsigned char>(a), caps_.color);
  // Line drawing only where the terminal can switch to it and shows the
  // character as a printable ASCII byte.
  const std::string& pairs = caps_.lineDrawingPairs;
  if (!caps_.enterLineDrawing.empty() && !caps_.exitLineDrawing.empty()) {
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const auto name = static_cast<unsigned char>(pairs[i]);
      const auto shown = static_cast<unsigned char>(pairs[i + 1]);
      if (name < 128 && shown > 0x20 && shown < 0x7F) lineChars_[name] = static_cast<char>(shown);
    }
  }
  Resize(rows, cols);
}

void TerminalRenderer::Resize(int rows, int cols) {
  termRows_ = std::max(rows, 1);
  termCols_ = std::max(cols, 1);
  rows_ = std::clamp(rows, 0, kScreenRows);
  cols_ = std::clamp(cols, 0, kScreenCols);
  full_ = true;
}

bool TerminalRenderer::TooSmall() const {
  return termRows_ < kScreenRows - 1 || termCols_ < kScreenCols;
}

std::string TerminalRenderer::Notice() const {
  return "KXVAULT needs an 80x25 terminal; this one is " + std::to_string(termCols_) + "x" +
         std::to_string(termRows_);
}

std::string TerminalRenderer::Reset() const {
  std::string s = caps_.color == ColorMode::None ? "" : "\x1b[0m";
  if (!caps_.utf8) s += caps_.exitLineDrawing;
  return s;
}

std::string TerminalRenderer::RenderNotice() {
  if (!full_) return {};
  full_ = false;
  sentCursor_.clear();
  std::string out = Reset() + caps_.clearScreen;
  const std::vector<std::string> notice = WrapWords(Notice(), termCols_);
  for (int i = 0; i < static_cast<int>(notice.size()) && i < termRows_; ++i) {
    out += MoveTo(i + 1, 1) + notice[i];
  }
  return out;
}

std::string TerminalRenderer::MoveTo(int row, int col) const {
  const char* s = tiparm(caps_.cursorAddress.c_str(), row - 1, col - 1);
  return s ? s : "";
}

void TerminalRenderer::AppendGlyph(std::string& out, const Cell& cell, bool& lineDrawing) const {
  const unsigned char code = Hidden(cell.attr, caps_.color) ? ' ' : cell.ch;
  if (caps_.utf8) {
    AppendUtf8(out, SafeGlyph(code));
    return;
  }
  const NarrowGlyph glyph = Narrow(code);
  const char shown =
      glyph.lineDrawing ? lineChars_[static_cast<unsigned char>(glyph.lineDrawing)] : 0;
  if (shown) {
    if (!lineDrawing) out += caps_.enterLineDrawing;
    lineDrawing = true;
    out += shown;
    return;
  }
  if (lineDrawing) out += caps_.exitLineDrawing;
  lineDrawing = false;
  out += glyph.ascii;
}

// With automatic margins off the cell is written as any other. Otherwise the
// glyph of the last cell is written one cell to the left and the glyph of
// that cell inserted before it, which pushes the first into the last cell
// without the cursor ever reaching the margin.
bool TerminalRenderer::AppendLastCell(std::string& out, const TextScreen& screen, int& sgr,
                                      bool& lineDrawing) const {
  const int row = termRows_;
  const int col = termCols_;
  const auto put = [&](const Cell& cell) {
    if (cell.attr != sgr) {
      out += sgr_[cell.attr];
      sgr = cell.attr;
    }
    AppendGlyph(out, cell, lineDrawing);
  };
  if (!caps_.autoMarginsOff.empty() && !caps_.autoMarginsOn.empty()) {
    out += MoveTo(row, col) + caps_.autoMarginsOff;
    put(screen.At(row, col));
    out += caps_.autoMarginsOn;
    return true;
  }
  const bool insertMode = !caps_.enterInsert.empty() && !caps_.exitInsert.empty();
  if (caps_.insertOne.empty() && !insertMode) return false;
  out += MoveTo(row, col - 1);
  put(screen.At(row, col));
  out += MoveTo(row, col - 1);
  out += caps_.insertOne.empty() ? caps_.enterInsert : caps_.insertOne;
  put(screen.At(row, col - 1));
  if (caps_.insertOne.empty()) out += caps_.exitInsert;
  return true;
}

std::string TerminalRenderer::Render(const TextScreen& screen) {
  if (TooSmall()) return RenderNotice();
  std::string body;
  const bool full = full_;
  if (full) body += Reset() + (caps_.utf8 ? "" : caps_.enableLineDrawing) + caps_.clearScreen;
  full_ = false;

  int termRow = -1;  // where the terminal's cursor is after our last glyph; -1 unknown
  int termCol = -1;
  int sgr = -1;
  bool lineDrawing = false;
  for (int r = 1; r <= rows_; ++r) {
    for (int c = 1; c <= cols_; ++c) {
      const Cell& cell = screen.At(r, c);
      Cell& sent = sent_[r - 1][c - 1];
      if (!full && sent == cell) continue;
      if (caps_.lastCellScrolls && r == termRows_ && c == termCols_ && c > 1) {
        if (AppendLastCell(body, screen, sgr, lineDrawing)) sent = cell;
        termRow = -1;
        continue;
      }
      if (termRow != r || termCol != c) body += MoveTo(r, c);
      if (cell.attr != sgr) {
        body += sgr_[cell.attr];
        sgr = cell.attr;
      }
      AppendGlyph(body, cell, lineDrawing);
      sent = cell;
      termRow = r;
      termCol = c + 1;
      if (termCol > cols_) termRow = -1;  // the terminal may wait to wrap: position it anew
    }
  }
  if (lineDrawing) body += caps_.exitLineDrawing;
  const std::string cursor = MoveToCursor(screen);
  if (body.empty() && cursor == sentCursor_) return {};
  sentCursor_ = cursor;
  return caps_.hideCursor + body + cursor + caps_.showCursor;
}

std::string TerminalRenderer::MoveToCursor(const TextScreen& screen) const {
  return MoveTo(std::clamp(screen.CursorRow(), 1, std::max(rows_, 1)),
                std::clamp(screen.CursorColumn(), 1, std::max(cols_, 1)));
}

std::string TerminalRenderer::Finish(const TextScreen& screen) const {
  if (TooSmall()) {
    const int noticeRows = static_cast<int>(WrapWords(Notice(), termCols_).size());
    return Reset() + MoveTo(std::min(noticeRows + 1, termRows_), 1) + caps_.showCursor;
  }
  // The next output (the shell's prompt) starts on the row after the last
  // one the screen uses, scrolling the terminal by a line only when that
  // row is the terminal's last.
  int lastUsed = 0;
  for (int r = 1; r <= rows_; ++r) {
    for (int c = 1; c <= cols_; ++c) {
      const Cell& cell = screen.At(r, c);
      if ((cell.ch != ' ' && cell.ch != 0) || ((cell.attr >> 4) & 7) != 0) lastUsed = r;
    }
  }
  const std::string below =
      lastUsed < termRows_ ? MoveTo(lastUsed + 1, 1) : MoveTo(termRows_, 1) + "\r\n";
  return Reset() + below + caps_.showCursor;
}

}  // namespace kx
