// Draws the text screen on a terminal, sending only the cells that changed
// since the last drawing. What the terminal can do is read once at start into
// a TerminalCaps record: the glyphs go out as UTF-8 or, where the locale's
// character set is not UTF-8, as ASCII and the terminal's line-drawing set;
// the colours as 24-bit, the 256-colour palette, the sixteen or eight ANSI
// colours, or bold and reverse alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/terminal/screen.h"

namespace kx {

enum class ColorMode {
  None,        // no attributes at all: the glyphs alone
  Mono,        // bold, reverse and blink, no colour
  Ansi8,       // SGR 30-37 and 40-47, bold for the bright foregrounds
  Ansi16,      // SGR 30-37/90-97 and 40-47
  Palette256,  // SGR 38;5;n and 48;5;n, the palette entries nearest the VGA colours
  TrueColor,   // the VGA palette as 24-bit SGR
};

// The settings of the environment that decide how the terminal is drawn.
struct TerminalEnvironment {
  std::string term;        // TERM; empty when it is not set
  bool noColor = false;    // NO_COLOR is set and not empty
  bool trueColor = false;  // COLORTERM is truecolor or 24bit
  bool utf8 = true;        // the character set of the locale (LC_ALL, LC_CTYPE, LANG) is UTF-8
};

TerminalEnvironment TerminalEnvironmentFromProcess();

// What the terminal can do. The defaults describe an ANSI terminal with
// sixteen colours and UTF-8, without a line-drawing set.
struct TerminalCaps {
  bool known = true;  // the terminal type has a terminfo entry
  // The built-in description the terminal is drawn with when terminfo does
  // not know its type but the type names a common family ("xterm-256color",
  // "screen", "rxvt", "vt100"); empty otherwise.
  std::string builtIn;
  bool addressable = true;  // the cursor can be placed, so the screen can be drawn in place
  int colors = 16;          // terminfo colors; 0 or less: none
  ColorMode color = ColorMode::Ansi16;
  bool utf8 = true;  // glyphs as UTF-8; otherwise ASCII and the line-drawing set
  // Terminfo strings, padding removed; an empty one is missing.
  std::string cursorAddress = "\x1b[%i%p1%d;%p2%dH";  // cup, a tparm template
  std::string clearScreen = "\x1b[H\x1b[2J";          // clear
  std::string hideCursor = "\x1b[?25l";               // civis
  std::string showCursor = "\x1b[?25h";               // cnorm
  std::string lineDrawingPairs;                       // acsc
  std::string enterLineDrawing;                       // smacs
  std::string exitLineDrawing;                        // rmacs
  std::string enableLineDrawing;                      // enacs
  // Automatic margins without the delayed wrap (am without xenl): a glyph
  // written into the last cell of the last row scrolls the screen.
  bool lastCellScrolls = false;
  std::string autoMarginsOff;  // rmam
  std::string autoMarginsOn;   // smam
  std::string insertOne;       // ich1, or ich with 1
  std::string enterInsert;     // smir
  std::string exitInsert;      // rmir
};

// The ASCII stand-in of a code page 437 glyph, as a terminal whose locale is
// not UTF-8 is sent it without a line-drawing set ('+', '-', '=', '|', a
// letter without its accent, '?' for none).
void AppendAsciiGlyph(std::string& out, unsigned char code);
// UTF-8 text for such a terminal: ASCII stays, every other character becomes
// the stand-in of its code page 437 glyph, or '?'.
std::string AsciiText(std::string_view utf8);

// The capabilities of the terminfo entry of env.term, with the colour mode
// and character set the environment asks for. A type without an entry gets
// the built-in description of the family its name names (xterm-*,
// *-256color, screen*, tmux*, rxvt*, alacritty, kitty, foot, wezterm, the
// VT100 line): ANSI cursor addressing, colours as the family has them, the
// VT100 line-drawing set. A type naming none, no type, and one without
// cursor addressing (dumb) are not addressable.
TerminalCaps ReadTerminalCaps(const TerminalEnvironment& env);

// The line for standard error at the end of a run drawn with a built-in
// description ("kxvault: TERM=xterm-kitty is not in terminfo; drawn as
// xterm-256color, built in"); empty when terminfo described the terminal.
std::string BuiltInNote(const TerminalEnvironment& env, const TerminalCaps& caps);

class TerminalRenderer {
 public:
  explicit TerminalRenderer(const TerminalCaps& caps, int rows = kScreenRows,
                            int cols = kScreenCols);

  // The terminal's size; the next drawing is a full one. Below 80x24 the
  // terminal gets a notice asking for 80x25 instead of the screen; larger
  // than 80x25, the screen stands in the top left corner.
  void Resize(int rows, int cols);
  // Forget what the terminal shows: the next drawing clears it and sends
  // every cell.
  void Invalidate() { full_ = true; }

  // The bytes that bring the terminal from what was last sent to `screen`,
  // with the cursor where the screen's cursor is. Empty when nothing changed.
  std::string Render(const TextScreen& screen);

  // The bytes that end the run: attributes and character set reset, cursor
  // shown at the start of the row below the last row the screen uses (or
  // below the notice), where the shell's prompt then stands.
  std::string Finish(const TextScreen& screen) const;

 private:
  bool TooSmall() const;
  std::string Notice() const;
  std::string RenderNotice();
  void AppendGlyph(std::string& out, const Cell& cell, bool& lineDrawing) const;
  // Writes the terminal's last cell without scrolling it; false when the
  // terminal has no way to (the cell is then left as it is).
  bool AppendLastCell(std::string& out, const TextScreen& screen, int& sgr,
                      bool& lineDrawing) const;
  std::string MoveTo(int row, int col) const;
  // The screen's cursor, kept within the part of the screen that is shown.
  std::string MoveToCursor(const TextScreen& screen) const;
  std::string Reset() const;

  TerminalCaps caps_;
  std::array<std::string, 256> sgr_;   // the attribute sequence of each attribute byte
  std::array<char, 128> lineChars_{};  // the terminal's character for each line-drawing name
  int termRows_ = 0;                   // the terminal's size
  int termCols_ = 0;
  int rows_ = 0;  // the part of the screen shown
  int cols_ = 0;
  bool full_ = true;
  std::array<std::array<Cell, kScreenCols>, kScreenRows> sent_{};
  std::string sentCursor_;  // the cursor move last sent
};

}  // namespace kx
