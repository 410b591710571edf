/*
 * Checks sound output by reading back the WAV files it leaves: header fields are decoded with Le,
 * and pitch is judged by counting sign changes with Crossings. Writers live in inner scopes, so
 * each is destroyed before its file is examined.
 */
#include "platform/terminal/speaker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_devices.h"

namespace kx {
namespace {

// Reads a little-endian number from its highest byte down: 80 BB 00 00 gives 0xBB80 = 48000. The
// cast keeps bytes from 0x80 up from being sign-extended over the rest. The caller ensures the
// bytes exist.
std::uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Sign changes of the samples in [from, to).
int Crossings(const std::string& data, std::size_t from, std::size_t to) {
  // Positions are sample numbers, two bytes each. Zero counts as positive, so silence has no
  // crossings.
  int n = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    const auto a = static_cast<std::int16_t>(Le(data, 2 * (i - 1), 2));
    const auto b = static_cast<std::int16_t>(Le(data, 2 * i, 2));
    if ((a < 0) != (b < 0)) ++n;
  }
  return n;
}

TEST(WavWriter, TonesAndRestsBecomeAValidMonoPcmFile) {
  testing::TempDrives tmp;
  const std::string path = (tmp.Base() / "tune.wav").string();
  {
    WavWriter wav(path);
    SquareWave wave;
    std::vector<std::int16_t> s;
    wave.Tone(440, 0.5, s);
    wave.Rest(0.25, s);
    wav.Append(s);
    // Tone and Rest add to the vector, so without this the first tune would be written twice.
    s.clear();
    wave.Tone(3000, 2 / 18.2, s);
    wav.Append(s);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string f = buf.str();
  ASSERT_GE(f.size(), 44u);
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le(f, 4, 4), f.size() - 8);
  EXPECT_EQ(Le(f, 20, 2), 1u);      // PCM
  EXPECT_EQ(Le(f, 22, 2), 1u);      // mono
  EXPECT_EQ(Le(f, 24, 4), 48000u);  // rate
  EXPECT_EQ(Le(f, 28, 4), 96000u);  // bytes a second
  EXPECT_EQ(Le(f, 34, 2), 16u);     // bits
  EXPECT_EQ(f.substr(36, 4), "data");
  const std::uint32_t bytes = Le(f, 40, 4);
  EXPECT_EQ(bytes, f.size() - 44);
  // At 48 kHz, 0.5 s is 24000 samples, 0.25 s is 12000, and 2 / 18.2 s is 5274.7, rounded to 5275.
  const std::size_t tone1 = 24000, rest = 12000, tone2 = 5275;  // 2 ticks at 48 kHz
  ASSERT_EQ(bytes / 2, tone1 + rest + tone2);

  const std::string data = f.substr(44);
  // A square wave changes sign twice a period: 220 periods give about 440 crossings, with 2
  // allowed for the ends.
  EXPECT_NEAR(Crossings(data, 0, tone1), 440, 2) << "440 Hz for half a second";
  EXPECT_EQ(Crossings(data, tone1, tone1 + rest), 0);
  for (std::size_t i = tone1; i < tone1 + rest; ++i)
    ASSERT_EQ(Le(data, 2 * i, 2), 0u) << "a rest is silence";
  EXPECT_NEAR(Crossings(data, tone1 + rest, tone1 + rest + tone2), 2 * 3000 * 2 / 18.2, 2);
}

TEST(Speaker, SoundSettingSelectsTheOutput) {
  testing::TempDrives tmp;
  const std::string path = (tmp.Base() / "run.wav").string();
  setenv("KXVAULT_SOUND", ("wav:" + path).c_str(), 1);
  std::string warning;
  {
    auto speaker = SpeakerFromEnvironment(warning);
    speaker->Tone(1000, 0.01);
    speaker->Rest(0.01);
  }
  EXPECT_EQ(warning, "");
  // A 44-byte header plus 0.02 s, which is 960 samples of two bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 2 * 960);

  setenv("KXVAULT_SOUND", ("wav:" + (tmp.Base() / "no" / "such" / "x.wav").string()).c_str(), 1);
  EXPECT_NE(SpeakerFromEnvironment(warning), nullptr) << "silent, with a warning";
  EXPECT_NE(warning, "");

  // Emptied first, or the previous warning would still be there to fail the check below.
  warning.clear();
  setenv("KXVAULT_SOUND", "off", 1);
  EXPECT_NE(SpeakerFromEnvironment(warning), nullptr);
  EXPECT_EQ(warning, "");
  unsetenv("KXVAULT_SOUND");
}

}  // namespace
}  // namespace kx
