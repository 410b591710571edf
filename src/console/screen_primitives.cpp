// Centred text, boxes, the standard screen and the mode banners.
#include "console/screen_primitives.h"

#include <string>

#include "platform/os/run_error.h"

namespace kx {

namespace {

// The credit line on row 23 of the standard screen.
constexpr std::string_view kCreditLine = "KXVAULT backup and restore for KORVAX BBS";

constexpr std::string_view kBannerTitle = "KXVAULT Version 2.4";

struct Banner {
  BannerMode mode;
  std::string_view text;
};
constexpr Banner kBanners[] = {
    {BannerMode::Full, "KORVAX 3.5 - FULL Backup"},
    {BannerMode::Incremental, "KORVAX 3.5 - INCREMENTAL Backup"},
    {BannerMode::Restoration, "KORVAX 3.5 - Data RESTORATION"},
};

}  // namespace

int CenterColumn(std::size_t length) {
  // 41 - L/2 with ties to even: an even length gives a whole number; an odd
  // one gives k - 0.5, which goes to whichever of k - 1 and k is even.
  const long long half = static_cast<long long>(length / 2);
  if (length % 2 == 0) return static_cast<int>(41 - half);
  // Length 5 gives k = 39, which is odd, so 38.5 becomes 38; length 7 gives k = 38, which is even,
  // so 37.5 also becomes 38.
  const long long k = 41 - half;
  return static_cast<int>(k % 2 == 0 ? k : k - 1);
}

void CenterText(TextScreen& screen, int row, std::string_view text) {
  const int column = CenterColumn(text.size());
  // 80 characters start in column 1, the last that fits; 81 give column 0 and are refused before
  // the cursor moves.
  if (column < 1) {
    throw RunError(DosError::IllegalFunctionCall,
                   "text of " + std::to_string(text.size()) + " characters cannot be centred");
  }
  screen.Locate(row, column);
  screen.Write(text);
}

// A negative count gives an empty string; passed on unchecked, it would turn into a huge unsigned
// length and make the string constructor throw.
std::string Repeat(char ch, int count) { return std::string(count > 0 ? count : 0, ch); }

// The two corners count towards the width, hence the 2 taken off; a width below 2 still yields
// both corners.
std::string BoxTop(int width) {
  return box::kTopLeft + Repeat(box::kHorizontal, width - 2) + box::kTopRight;
}
std::string BoxMiddle(int width) {
  return box::kVertical + Repeat(' ', width - 2) + box::kVertical;
}
std::string BoxBottom(int width) {
  return box::kBottomLeft + Repeat(box::kHorizontal, width - 2) + box::kBottomRight;
}

// Every row has the same width and so the same starting column, which keeps the edges aligned. The
// middle rows are written with their blanks, so text inside the box must be drawn afterwards.
void DrawCenteredBox(TextScreen& screen, int width, int topRow, int bottomRow) {
  CenterText(screen, topRow, BoxTop(width));
  for (int row = topRow + 1; row < bottomRow; ++row) CenterText(screen, row, BoxMiddle(width));
  CenterText(screen, bottomRow, BoxBottom(width));
}

// The wide box covers columns 12 to 68 and the small one columns 33 to 48. Just one middle row is
// drawn, so the three rows should be adjacent for a closed box.
void DrawBox(TextScreen& screen, BoxStyle style, int rowTop, int rowMiddle, int rowBottom) {
  const bool small = style == BoxStyle::Small;
  const int width = small ? 16 : 57;
  if (small) {
    SetColor(screen, kWhite, kBlack);
  } else {
    SetColor(screen, kLightCyan, kBlue);
  }
  CenterText(screen, rowTop, BoxTop(width));
  CenterText(screen, rowMiddle, BoxMiddle(width));
  CenterText(screen, rowBottom, BoxBottom(width));
}

void ShowCreditLine(TextScreen& screen) {
  SetColor(screen, kWhite, kBlue);
  CenterText(screen, 23, kCreditLine);
}

void ShowModeBanner(TextScreen& screen, BannerMode mode) {
  for (const Banner& banner : kBanners) {
    if (mode != banner.mode) continue;
    // Drawing happens only after a match, so an unknown mode leaves the colours as well as the
    // screen untouched.
    ShowCreditLine(screen);
    SetColor(screen, kWhite, kRed);
    CenterText(screen, 2, kBannerTitle);
    SetColor(screen, kLightCyan, kRed);
    CenterText(screen, 4, banner.text);
  }
}

void SetColor(TextScreen& screen, int foreground, int background) {
  screen.SetColor(foreground, background);
}
void SetForeground(TextScreen& screen, int foreground) { screen.SetForeground(foreground); }
void Locate(TextScreen& screen, int row, int column) { screen.Locate(row, column); }
void Print(TextScreen& screen, std::string_view text) { screen.Write(text); }
void PrintLine(TextScreen& screen, std::string_view text) { screen.WriteLine(text); }

}  // namespace kx
