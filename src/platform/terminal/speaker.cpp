/*
 * Turns a pitch and a length into 16-bit square-wave samples and hands them to an output picked by
 * KXVAULT_SOUND. Speaker's Tone and Rest fill one reused buffer through the wave generator and
 * pass it to the virtual Play, which either feeds ALSA or sleeps for the tone's length, after an
 * optional WAV file has taken the samples. A device that fails costs only the sound: Play then
 * sleeps instead, so the caller keeps its pacing.
 */
#include "platform/terminal/speaker.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/os/posix.h"

namespace kx {

namespace {

constexpr std::int16_t kAmplitude = 8000;

// Rounds to the nearest sample: 0.1 s at 48000 gives 4800. Zero, negative and NaN lengths give
// none.
std::size_t SampleCount(double seconds, int rate) {
  return seconds > 0 ? static_cast<std::size_t>(std::llround(seconds * rate)) : 0;
}

// Low byte first whatever the host's order, as WAV wants: 48000 (0xBB80) in four bytes becomes 80
// BB 00 00.
void PutLe(unsigned char* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void SleepFor(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Takes the time of every tone and writes it nowhere, or into a WAV file.
class SilentSpeaker : public Speaker {
 public:
  explicit SilentSpeaker(std::unique_ptr<WavWriter> wav = {}) : wav_(std::move(wav)) {}

 protected:
  void Play(const std::vector<std::int16_t>& samples, double seconds) override {
    if (wav_) wav_->Append(samples);
    SleepFor(seconds);
  }

 private:
  std::unique_ptr<WavWriter> wav_;
};

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Plays through ALSA; writing blocks at the device's pace, which gives the
// tones their time. A device that fails midway leaves the speaker silent.
class AlsaSpeaker : public Speaker {
 public:
  explicit AlsaSpeaker(snd_pcm_t* pcm) : pcm_(pcm) {}
  // Draining waits until the queued samples have sounded; closing alone would cut off the end of
  // the last tone.
  ~AlsaSpeaker() override {
    snd_pcm_drain(pcm_);
    snd_pcm_close(pcm_);
  }

 protected:
  void Play(const std::vector<std::int16_t>& samples, double seconds) override {
    if (failed_) return SleepFor(seconds);
    std::size_t done = 0;
    while (done < samples.size()) {
      // One write may take only part of the samples. After an underrun or a suspend, a successful
      // recover returns 0, so done stays put and the same samples are offered again.
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples.data() + done, samples.size() - done);
      if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (n < 0) {
        failed_ = true;
        // Only the unplayed share is slept: with 1200 of 4800 samples of a 0.1 s tone written,
        // 0.075 s remain.
        return SleepFor(seconds * static_cast<double>(samples.size() - done) /
                        static_cast<double>(samples.size()));
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  snd_pcm_t* pcm_;
  bool failed_ = false;
};

std::unique_ptr<Speaker> OpenAlsa() {
  snd_lib_error_set_handler(QuietAlsa);  // ALSA's own messages would land on the screen
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate, 1,
                         100000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return std::make_unique<AlsaSpeaker>(pcm);
}

}  // namespace

void Speaker::Tone(double hertz, double seconds) {
  samples_.clear();
  wave_.Tone(hertz, seconds, samples_);
  Play(samples_, seconds);
}

void Speaker::Rest(double seconds) {
  samples_.clear();
  wave_.Rest(seconds, samples_);
  Play(samples_, seconds);
}

void SquareWave::Tone(double hertz, double seconds, std::vector<std::int16_t>& out) {
  if (hertz <= 0) return Rest(seconds, out);
  const std::size_t n = SampleCount(seconds, rate_);
  // The phase is the fraction of a period, kept in [0, 1): the first half is high, the second low.
  // At 12000 Hz and a rate of 48000 the step is 0.25, giving two high and two low samples in turn.
  const double step = hertz / rate_;
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(phase_ < 0.5 ? kAmplitude : static_cast<std::int16_t>(-kAmplitude));
    phase_ += step;
    phase_ -= std::floor(phase_);
  }
}

void SquareWave::Rest(double seconds, std::vector<std::int16_t>& out) {
  out.insert(out.end(), SampleCount(seconds, rate_), 0);
  // After silence there is no wave to continue, so the next tone starts at the beginning of its
  // high half.
  phase_ = 0;
}

WavWriter::WavWriter(const std::string& path, int rate) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  unsigned char h[44] = {};
  std::memcpy(h, "RIFF", 4);
  PutLe(h + 4, 36, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe(h + 16, 16, 4);                                    // format chunk size
  PutLe(h + 20, 1, 2);                                     // PCM
  PutLe(h + 22, 1, 2);                                     // mono
  PutLe(h + 24, static_cast<std::uint32_t>(rate), 4);      // sample rate
  PutLe(h + 28, static_cast<std::uint32_t>(rate) * 2, 4);  // bytes a second
  PutLe(h + 32, 2, 2);                                     // bytes a frame
  PutLe(h + 34, 16, 2);                                    // bits a sample
  std::memcpy(h + 36, "data", 4);
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (const int err = posix::WriteAll(fd_, h, sizeof h); err != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
  }
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void WavWriter::Append(const std::vector<std::int16_t>& samples) {
  if (fd_ < 0 || samples.empty()) return;
  std::vector<unsigned char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    PutLe(&bytes[2 * i], static_cast<std::uint16_t>(samples[i]), 2);
  }
  // A full disk only loses sound.
  if (posix::WriteAll(fd_, bytes.data(), bytes.size()) != 0) return;
  // The sizes follow the samples, so a run ending in between leaves a header that counts only
  // bytes already written. After 480 samples the fields at offsets 4 and 40 hold 996 and 960.
  dataBytes_ += static_cast<std::uint32_t>(bytes.size());
  unsigned char size[4];
  PutLe(size, 36 + dataBytes_, 4);
  posix::WriteAllAt(fd_, size, 4, 4);
  PutLe(size, dataBytes_, 4);
  posix::WriteAllAt(fd_, size, 4, 40);
}

std::unique_ptr<Speaker> SpeakerFromEnvironment(std::string& warning) {
  const char* env = std::getenv("KXVAULT_SOUND");
  const std::string mode = env ? env : "auto";
  if (mode == "off") return std::make_unique<SilentSpeaker>();
  if (mode.rfind("wav:", 0) == 0) {
    try {
      return std::make_unique<SilentSpeaker>(std::make_unique<WavWriter>(mode.substr(4)));
    } catch (const std::exception& e) {
      warning = std::string("KXVAULT_SOUND: ") + e.what();
      return std::make_unique<SilentSpeaker>();
    }
  }
  if (mode != "auto" && !mode.empty())
    warning = "KXVAULT_SOUND: unknown value \"" + mode + "\", sound is off";
  // An unknown value skips ALSA and falls through to silence; a device that does not open ends
  // there too, but without a warning.
  if (mode == "auto" || mode.empty()) {
    if (auto alsa = OpenAlsa()) return alsa;
  }
  return std::make_unique<SilentSpeaker>();
}

}  // namespace kx
