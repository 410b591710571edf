// The completion tune as the speaker writes it into a WAV file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "console/clock.h"
#include "platform/terminal/speaker.h"
#include "support/scenario.h"

namespace kx {
namespace {

// The test double with its tones also sent through the WAV speaker.
class WavDevices : public testing::FakeDevices {
 public:
  explicit WavDevices(const std::string& path) : wav_(path) {}
  void Tone(double hertz, double seconds) override {
    // The base call keeps the double's own behaviour; the samples for the file come on top of it.
    FakeDevices::Tone(hertz, seconds);
    Feed([&](std::vector<std::int16_t>& out) { wave_.Tone(hertz, seconds, out); });
  }
  void Rest(double seconds) override {
    FakeDevices::Rest(seconds);
    Feed([&](std::vector<std::int16_t>& out) { wave_.Rest(seconds, out); });
  }

 private:
  template <typename Make>
  void Feed(Make make) {
    // A fresh buffer for each tone or rest, so that Append gets just the new samples and no
    // earlier ones again.
    std::vector<std::int16_t> samples;
    make(samples);
    wav_.Append(samples);
  }
  SquareWave wave_;
  WavWriter wav_;
};

struct Segment {
  double seconds;
  double hertz;  // from the sign changes
};

// Runs of sound between silences, read from the WAV's data chunk.
std::vector<Segment> SoundSegments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::size_t data = bytes.find("data");
  EXPECT_NE(data, std::string::npos);
  // The 8 bytes are the chunk's tag and its size field. Everything after them to the end of the
  // file is read as 16-bit samples, so the data chunk has to be the last one.
  std::vector<std::int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);

  std::vector<Segment> segments;
  std::size_t i = 0;
  while (i < samples.size()) {
    if (samples[i] == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    int changes = 0;
    while (end < samples.size() && samples[end] != 0) {
      if (end > i && (samples[end] > 0) != (samples[end - 1] > 0)) ++changes;
      ++end;
    }
    const double seconds = static_cast<double>(end - i) / kSampleRate;
    // A period has two sign changes. For the first note, 262 Hz over 0.0875 s is 22.9 periods or
    // about 45 changes, which gives 45 / 2 / 0.0875 = 257 Hz, still within the 2 percent the test
    // allows.
    segments.push_back({seconds, changes / 2.0 / seconds});
    i = end;
  }
  return segments;
}

TEST(PlayDoneTune, TheWavOutputHoldsTheTwelveNotes) {
  testing::TempDrives files;
  const std::string path = (files.Base() / "tune.wav").string();
  {
    // The inner block ends the life of the devices, and with them the WAV writer, before the file
    // is read back.
    WavDevices dev(path);
    Platform pf{dev, Dos(files.Roots(), 'C'), TextScreen{}, {}, ""};
    Session s{pf, {}, {}, 'C', {}, {}, {}, {}, 0};
    PlayDoneTune(s.pf.devices, s.pf.screen);
  }
  const double hz[] = {262, 294, 330, 349, 392, 440, 494, 262, 523, 659, 784, 523};
  const double len[] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.25, 0.25, 0.25, 0.5};
  const auto segments = SoundSegments(path);
  ASSERT_EQ(segments.size(), 12u);
  for (int n = 0; n < 12; ++n) {
    // Seven eighths of a note sound and the last eighth is silent. That silence is also what
    // separates neighbouring notes into segments of their own.
    EXPECT_NEAR(segments[n].seconds, len[n] * 7 / 8, 0.001) << "note " << n + 1;
    EXPECT_NEAR(segments[n].hertz, hz[n], hz[n] * 0.02) << "note " << n + 1;
  }
}

}  // namespace
}  // namespace kx
