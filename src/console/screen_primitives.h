// Centred text, boxes, the standard screen and the mode banners. All texts
// are code page 437 bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/terminal/screen.h"

namespace kx {

// Colour numbers of the text mode.
enum Colour : int {
  kBlack = 0,
  kBlue = 1,
  kGreen = 2,
  kCyan = 3,
  kRed = 4,
  kMagenta = 5,
  kBrown = 6,
  kLightGrey = 7,
  kDarkGrey = 8,
  kLightBlue = 9,
  kLightGreen = 10,
  kLightCyan = 11,
  kLightRed = 12,
  kLightMagenta = 13,
  kYellow = 14,
  kWhite = 15,
};

// Code page 437 box characters.
namespace box {
constexpr char kTopLeft = '\xC9', kTopRight = '\xBB', kBottomLeft = '\xC8', kBottomRight = '\xBC',
               kHorizontal = '\xCD', kVertical = '\xBA', kTeeDown = '\xCB', kTeeUp = '\xCA',
               kTeeRight = '\xCC', kTeeLeft = '\xB9', kOrnament = '\xF0';
}  // namespace box

// One line of a screen held as data: its row, foreground colour and text.
struct ScreenLine {
  int row;
  int foreground;
  std::string_view text;
};

// The column at which CenterText starts a text of `length` characters:
// 41 - length / 2 rounded to the nearest integer, ties to even.
int CenterColumn(std::size_t length);

// Places the cursor on `row` at the centring column and writes the text in
// the colours in force, staying on the line. RunError 5 for a text longer
// than 80 characters or a row outside 1 to 25.
void CenterText(TextScreen& screen, int row, std::string_view text);

// A character repeated.
std::string Repeat(char ch, int count);
// The three lines of a double-line box `width` characters wide in all:
// 201, 205..., 187 / 186, blanks, 186 / 200, 205..., 188.
std::string BoxTop(int width);
std::string BoxMiddle(int width);
std::string BoxBottom(int width);
// Draws such a box centred, row by row with CenterText, in the colours in
// force: the top line on topRow, middle lines down to the bottom line on
// bottomRow.
void DrawCenteredBox(TextScreen& screen, int width, int topRow, int bottomRow);

// The two boxes DrawBox draws, both in double lines and centred.
enum class BoxStyle {
  Small = 1,  // 16 wide, 15 on 0: the box around the archive being made
  Wide = 2,   // 57 wide, 11 on 1: the box around a message
};
// Draws the top, middle and bottom line of a box on three rows; its colours
// stay in force.
void DrawBox(TextScreen& screen, BoxStyle style, int rowTop, int rowMiddle, int rowBottom);
void ShowCreditLine(TextScreen& screen);

// The procedure named in the header band while it runs.
enum class BannerMode { Full = 1, Incremental = 2, Restoration = 3 };
// The banner title and mode line in the header band with the credit line; a
// value outside the three draws nothing.
void ShowModeBanner(TextScreen& screen, BannerMode mode);

// Colour setting shorthands on the screen.
void SetColor(TextScreen& screen, int foreground, int background);
void SetForeground(TextScreen& screen, int foreground);
void Locate(TextScreen& screen, int row, int column);
void Print(TextScreen& screen, std::string_view text);      // stays on the line
void PrintLine(TextScreen& screen, std::string_view text);  // then a line end

}  // namespace kx
