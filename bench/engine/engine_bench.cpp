// Mixing benchmark of the audio engine on the offline backend: 16 stereo
// stems (half decoded in memory, half streamed from FLAC files), each with all
// four filters active, plus a global freeverb, rendered in 256-frame blocks.
// Prints the real-time factor (audio seconds per CPU second of the rendering
// thread), per-block latency percentiles, and the allocations and lock
// acquisitions made inside the audio callback.
//
// Usage: engine_bench [--seconds N] [--dir PATH]

#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tonvik/engine/Engine.h"
#include "tonvik/engine/Realtime.h"

namespace fs = std::filesystem;
using namespace tonvik::engine;

namespace {

constexpr int kRate = 44100;
constexpr int kBlockFrames = 256;
constexpr int kStems = 16;

double threadCpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A stem-like signal: a few detuned partials with slow tremolo plus a little
// noise, different for every stem.
void writeStem(const fs::path& path, int index, double seconds, int format) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    std::exit(1);
  }
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const double base = 55.0 * (1 + index % 7);
  std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(index + 1);
  std::vector<float> chunk(static_cast<std::size_t>(kRate) * 2);
  for (std::size_t start = 0; start < frames; start += kRate) {
    const std::size_t n = std::min<std::size_t>(kRate, frames - start);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / kRate;
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      const double tremolo = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
      const double l =
          0.2 * std::sin(2.0 * std::numbers::pi * base * t) + 0.1 * std::sin(2.0 * std::numbers::pi * base * 2.01 * t);
      const double r = 0.2 * std::sin(2.0 * std::numbers::pi * base * 1.005 * t) +
                       0.1 * std::sin(2.0 * std::numbers::pi * base * 3.02 * t);
      chunk[2 * i] = static_cast<float>(l * tremolo + noise);
      chunk[2 * i + 1] = static_cast<float>(r * tremolo + noise);
    }
    sf_writef_float(file, chunk.data(), static_cast<sf_count_t>(n));
  }
  sf_close(file);
}

std::vector<std::byte> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

template <class T>
T require(Result<T> result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

void requireOk(Result<void> result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
}

void prepareChain(Engine& engine, SourceId source) {
  for (auto kind : {FilterKind::Freeverb, FilterKind::Compressor, FilterKind::BiquadResonant, FilterKind::WaveShaper}) {
    requireOk(engine.activateFilter(source, kind), "activate filter");
  }
  engine.setFilterParameter(source, FilterKind::Freeverb, freeverb::Wet, 0.3f);
  engine.setFilterParameter(source, FilterKind::Freeverb, freeverb::RoomSize, 0.6f);
  engine.setFilterParameter(source, FilterKind::Compressor, compressor::ThresholdDb, -18.0f);
  engine.setFilterParameter(source, FilterKind::Compressor, compressor::Ratio, 3.0f);
  engine.setFilterParameter(source, FilterKind::BiquadResonant, biquad::Frequency, 6000.0f);
  engine.setFilterParameter(source, FilterKind::BiquadResonant, biquad::Resonance, 0.9f);
  engine.setFilterParameter(source, FilterKind::WaveShaper, waveshaper::Amount, 0.2f);
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// Device audio threads run at real-time priority (SDL raises its own); the
// rendering thread here does the same when allowed, so the figures describe
// the mixer rather than the time-sharing scheduler.
const char* raiseToRealtime() {
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) / 2);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? "SCHED_FIFO" : "SCHED_OTHER";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  fs::path dir = fs::temp_directory_path() / "tonvik-engine-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  fs::create_directories(dir);

  std::printf("writing %d stereo stems of %.0f s to %s\n", kStems, seconds, dir.c_str());
  std::vector<fs::path> files;
  for (int i = 0; i < kStems; ++i) {
    const bool streamed = i % 2 == 1;
    files.push_back(dir / ("stem" + std::to_string(i) + (streamed ? ".flac" : ".wav")));
    writeStem(files.back(), i, seconds,
              streamed ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  }

  Engine engine;
  EngineConfig config;
  config.backend = BackendKind::Offline;
  config.bufferFrames = kBlockFrames;
  requireOk(engine.init(config), "engine init");

  std::vector<VoiceHandle> voices;
  for (int i = 0; i < kStems; ++i) {
    SourceId source =
        i % 2 == 1
            ? require(engine.loadStream(files[static_cast<std::size_t>(i)].string()), "stream load")
            : require(engine.loadFromBytes("stem" + std::to_string(i), readBytes(files[static_cast<std::size_t>(i)])),
                      "memory load");
    prepareChain(engine, source);
    voices.push_back(require(engine.play(source, PlayOptions{0.3f, (i % 5 - 2) * 0.3f, true}), "play"));
  }
  requireOk(engine.activateGlobalFilter(FilterKind::Freeverb), "global freeverb");
  engine.setGlobalFilterParameter(FilterKind::Freeverb, freeverb::Wet, 0.2f);

  CommandBatch start;
  for (VoiceHandle voice : voices) start.setPause(voice, false);
  engine.submit(std::move(start));

  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlockFrames);
  std::vector<float> out(kBlockFrames * 2);
  std::vector<double> blockUs;
  blockUs.reserve(blocks);
  double cpuSec = 0.0;
  double peak = 0.0;
  const char* policy = raiseToRealtime();
  rt::resetCallbackCounters();
  for (std::size_t b = 0; b < blocks; ++b) {
    engine.waitForStreams();  // outside the measured span: prefetching is another thread's work
    const double cpu0 = threadCpuSec();
    const auto wall0 = std::chrono::steady_clock::now();
    requireOk(engine.renderOffline(out, Engine::StreamWait::No), "render");
    const auto wall1 = std::chrono::steady_clock::now();
    cpuSec += threadCpuSec() - cpu0;
    blockUs.push_back(std::chrono::duration<double, std::micro>(wall1 - wall0).count());
    for (float s : out) peak = std::max(peak, static_cast<double>(std::fabs(s)));
  }
  const auto counters = rt::callbackCounters();
  int stillPlaying = 0;
  for (VoiceHandle voice : voices) stillPlaying += engine.isValidVoiceHandle(voice) ? 1 : 0;
  engine.shutdown();

  std::sort(blockUs.begin(), blockUs.end());
  const double audioSec = static_cast<double>(blocks * kBlockFrames) / kRate;
  std::printf("blocks=%zu audio_s=%.1f cpu_s=%.3f peak=%.3f voices_at_end=%d render_thread=%s\n", blocks, audioSec,
              cpuSec, peak, stillPlaying, policy);
  std::printf("rtf=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f allocs=%llu locks=%llu\n", audioSec / cpuSec,
              percentile(blockUs, 0.50), percentile(blockUs, 0.99), percentile(blockUs, 0.999), blockUs.back(),
              static_cast<unsigned long long>(counters.allocations),
              static_cast<unsigned long long>(counters.lockAcquisitions));
  std::error_code ignored;
  for (const auto& file : files) fs::remove(file, ignored);
  return 0;
}
