// The speaker: square-wave tones through ALSA, into a WAV file, or silent,
// always taking the tone's time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx {

constexpr int kSampleRate = 48000;

// Mono 16-bit samples of square-wave tones; the phase runs on from one tone
// to the next so that back-to-back tones join without a click.
class SquareWave {
 public:
  explicit SquareWave(int rate = kSampleRate) : rate_(rate) {}
  void Tone(double hertz, double seconds, std::vector<std::int16_t>& out);
  void Rest(double seconds, std::vector<std::int16_t>& out);

 private:
  int rate_;
  double phase_ = 0;
};

// A mono 16-bit PCM WAV file, written as samples come; the header's sizes
// are brought up to date after every append, so the file is whole at any
// moment the run may end.
class WavWriter {
 public:
  WavWriter(const std::string& path, int rate = kSampleRate);  // throws std::runtime_error
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  void Append(const std::vector<std::int16_t>& samples);

 private:
  int fd_ = -1;
  std::uint32_t dataBytes_ = 0;
};

// Makes the samples of each tone and rest and hands them to the output.
class Speaker {
 public:
  virtual ~Speaker() = default;
  void Tone(double hertz, double seconds);
  void Rest(double seconds);

 protected:
  // Sounds samples that last `seconds`, returning when their time is over.
  virtual void Play(const std::vector<std::int16_t>& samples, double seconds) = 0;

 private:
  SquareWave wave_;
  std::vector<std::int16_t> samples_;
};

// From KXVAULT_SOUND: auto (the default: ALSA's "default" device when it
// opens, else silent), off, or wav:FILE. An unknown value or a WAV file that
// cannot be made is reported through `warning` and leaves the speaker silent.
std::unique_ptr<Speaker> SpeakerFromEnvironment(std::string& warning);

}  // namespace kx
