// Mixing benchmark of the audio engine on the offline backend. The standard
// session is 16 stereo stems, 8 decoded in memory from WAV and 8 streamed from
// FLAC files, each stem with its four filters (freeverb, compressor, biquad
// low-pass, wave shaper) active and audible, and the master chain (freeverb,
// biquad, compressor, global volume) on, rendered in 256-frame blocks.
//
// Printed figures:
//   rtf            audio seconds per CPU second of the rendering thread alone,
//                  over its whole render loop (its checks for buffered stream
//                  data included)
//   rtf_total_cpu  audio seconds per CPU second of the whole process: stream
//                  decoding on the prefetch thread included, and the clock
//                  starts before the voices exist, so no stream is primed
//   p50_us .. max_us  wall time of one block's render call
//   allocs, locks  allocations and lock acquisitions inside the audio callback
//   rtf_16 .. rtf_64  rtf_total_cpu of shorter sessions with 16, 32 and 64
//                  stems (half streamed), for how the cost grows with stems:
//                  the median of three rounds in which the counts take turns
//
// Usage: engine_bench [--seconds N] [--scale-seconds N] [--dir PATH] [--stems N] [--stream-frames N]
// (--stems N runs only the scaling session with N stems, for profiling;
// --stream-frames sets each streamed voice's ring, the engine's default otherwise)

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
constexpr int kStandardStems = 16;
constexpr int kScalingStems[] = {16, 32, 64};
constexpr int kScalingRounds = 3;

double cpuSec(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double threadCpuSec() { return cpuSec(CLOCK_THREAD_CPUTIME_ID); }
double processCpuSec() { return cpuSec(CLOCK_PROCESS_CPUTIME_ID); }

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

// The workstation's stem chain (see the DAW's stem filter set-up), with every
// filter made audible so that none is skipped by the wet-0 bypass.
void prepareStemChain(Engine& engine, SourceId source) {
  for (auto kind : {FilterKind::Freeverb, FilterKind::Compressor, FilterKind::BiquadResonant, FilterKind::WaveShaper}) {
    requireOk(engine.activateFilter(source, kind), "activate filter");
  }
  engine.setFilterParameter(source, FilterKind::Freeverb, freeverb::Wet, 0.5f);
  engine.setFilterParameter(source, FilterKind::Freeverb, freeverb::RoomSize, 0.6f);
  engine.setFilterParameter(source, FilterKind::Compressor, compressor::Wet, 1.0f);
  engine.setFilterParameter(source, FilterKind::Compressor, compressor::ThresholdDb, -24.0f);
  engine.setFilterParameter(source, FilterKind::Compressor, compressor::Ratio, 3.5f);
  engine.setFilterParameter(source, FilterKind::BiquadResonant, biquad::Wet, 1.0f);
  engine.setFilterParameter(source, FilterKind::BiquadResonant, biquad::Type, static_cast<float>(biquad::LowPass));
  engine.setFilterParameter(source, FilterKind::BiquadResonant, biquad::Frequency, 8000.0f);
  engine.setFilterParameter(source, FilterKind::WaveShaper, waveshaper::Wet, 1.0f);
  engine.setFilterParameter(source, FilterKind::WaveShaper, waveshaper::Amount, 0.3f);
}

void prepareMasterChain(Engine& engine) {
  for (auto kind : {FilterKind::Freeverb, FilterKind::BiquadResonant, FilterKind::Compressor}) {
    requireOk(engine.activateGlobalFilter(kind), "activate global filter");
  }
  engine.setGlobalFilterParameter(FilterKind::Freeverb, freeverb::Wet, 0.2f);
  engine.setGlobalFilterParameter(FilterKind::BiquadResonant, biquad::Frequency, 12000.0f);
  engine.setGlobalFilterParameter(FilterKind::Compressor, compressor::ThresholdDb, -12.0f);
  engine.setGlobalFilterParameter(FilterKind::Compressor, compressor::Ratio, 2.0f);
  engine.setGlobalVolume(0.8f);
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

struct Stem {
  fs::path file;
  bool streamed = false;
};

// Stem i is streamed from FLAC when odd, decoded in memory from WAV when even.
std::vector<Stem> writeStems(const fs::path& dir, const std::string& prefix, int count, double seconds) {
  std::vector<Stem> stems;
  for (int i = 0; i < count; ++i) {
    const bool streamed = i % 2 == 1;
    stems.push_back({dir / (prefix + std::to_string(i) + (streamed ? ".flac" : ".wav")), streamed});
    writeStem(stems.back().file, i, seconds,
              streamed ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  }
  return stems;
}

void removeStems(const std::vector<Stem>& stems) {
  std::error_code ignored;
  for (const auto& stem : stems) fs::remove(stem.file, ignored);
}

struct SessionFigures {
  std::size_t blocks = 0;
  double audioSec = 0.0;
  double renderCpuSec = 0.0;        // the rendering thread's render loop
  double processCpuSec = 0.0;       // every thread, from before the voices start
  double otherThreadsCpuSec = 0.0;  // every thread but the rendering one: stream decoding, mostly
  double startCpuSec = 0.0;         // the rendering thread starting the voices
  std::vector<double> blockUs;      // sorted
  double peak = 0.0;
  int voicesAtEnd = 0;
  rt::CallbackCounters counters;
};

int streamFrames = 0;  // each streamed voice's ring (--stream-frames); 0: the engine's default

// Renders the stems, every one playing from its start, for as long as the
// shortest of them lasts.
SessionFigures renderSession(const std::vector<Stem>& stems, double seconds) {
  Engine engine;
  EngineConfig config;
  config.backend = BackendKind::Offline;
  config.bufferFrames = kBlockFrames;
  if (streamFrames > 0) config.streamBufferFrames = streamFrames;
  requireOk(engine.init(config), "engine init");

  std::vector<SourceId> sources;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    const Stem& stem = stems[i];
    sources.push_back(stem.streamed ? require(engine.loadStream(stem.file.string()), "stream load")
                                    : require(engine.loadFromBytes(stem.file.filename().string(), readBytes(stem.file)),
                                              "memory load"));
    prepareStemChain(engine, sources.back());
  }
  prepareMasterChain(engine);

  SessionFigures figures;
  figures.blocks = static_cast<std::size_t>(seconds * kRate / kBlockFrames);
  figures.audioSec = static_cast<double>(figures.blocks * kBlockFrames) / kRate;
  figures.blockUs.reserve(figures.blocks);
  std::vector<float> out(kBlockFrames * 2);

  // Streams start decoding when their voice is created, so the process clock
  // starts before that: nothing is buffered ahead of it.
  const double process0 = processCpuSec();
  const double thread0 = threadCpuSec();
  std::vector<VoiceHandle> voices;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const float pan = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.3f;
    voices.push_back(require(engine.play(sources[i], PlayOptions{0.3f, pan, true}), "play"));
  }
  CommandBatch start;
  for (VoiceHandle voice : voices) start.setPause(voice, false);
  engine.submit(std::move(start));

  // The CPU clocks are read around the loop, not around every block: they are
  // system calls, each as long as a tenth of a light block.
  rt::resetCallbackCounters();
  const double render0 = threadCpuSec();
  figures.startCpuSec = render0 - thread0;
  for (std::size_t b = 0; b < figures.blocks; ++b) {
    // A device callback would find the data or play silence; here the
    // rendering thread waits for the prefetch thread, whose work the process
    // clock counts, so that every block mixes every stem.
    engine.waitForStreams();
    const auto wall0 = std::chrono::steady_clock::now();
    requireOk(engine.renderOffline(out, Engine::StreamWait::No), "render");
    const auto wall1 = std::chrono::steady_clock::now();
    figures.blockUs.push_back(std::chrono::duration<double, std::micro>(wall1 - wall0).count());
    for (float s : out) figures.peak = std::max(figures.peak, static_cast<double>(std::fabs(s)));
  }
  figures.renderCpuSec = threadCpuSec() - render0;
  figures.processCpuSec = processCpuSec() - process0;
  figures.otherThreadsCpuSec = figures.processCpuSec - (threadCpuSec() - thread0);
  figures.counters = rt::callbackCounters();
  for (VoiceHandle voice : voices) figures.voicesAtEnd += engine.isValidVoiceHandle(voice) ? 1 : 0;
  engine.shutdown();
  std::sort(figures.blockUs.begin(), figures.blockUs.end());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  double scaleSeconds = 20.0;
  fs::path dir = fs::temp_directory_path() / "tonvik-engine-bench";
  int onlyStems = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--scale-seconds") == 0) scaleSeconds = std::max(1.0, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--stems") == 0) onlyStems = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--stream-frames") == 0) streamFrames = std::max(0, std::atoi(argv[i + 1]));
  }
  fs::create_directories(dir);
  const char* policy = raiseToRealtime();

  if (onlyStems > 0) {
    // One scaling session alone, for profilers.
    const auto scaled = writeStems(dir, "scale", onlyStems, scaleSeconds);
    const SessionFigures figures = renderSession(scaled, scaleSeconds);
    removeStems(scaled);
    double renderCallsUs = 0.0;
    for (double us : figures.blockUs) renderCallsUs += us;
    std::printf(
        "rtf_%d=%.1f render_cpu_s=%.3f render_calls_s=%.3f start_cpu_s=%.3f other_threads_cpu_s=%.3f "
        "process_cpu_s=%.3f\n",
        onlyStems, figures.audioSec / figures.processCpuSec, figures.renderCpuSec, renderCallsUs * 1e-6,
        figures.startCpuSec, figures.otherThreadsCpuSec, figures.processCpuSec);
    return 0;
  }

  std::printf("writing %d stereo stems of %.0f s (%d streamed from FLAC) to %s\n", kStandardStems, seconds,
              kStandardStems / 2, dir.c_str());
  const auto stems = writeStems(dir, "stem", kStandardStems, seconds);
  const SessionFigures standard = renderSession(stems, seconds);
  removeStems(stems);

  std::printf(
      "stems=%d streamed=%d blocks=%zu audio_s=%.1f cpu_s=%.3f process_cpu_s=%.3f other_threads_cpu_s=%.3f peak=%.3f "
      "voices_at_end=%d "
      "render_thread=%s\n",
      kStandardStems, kStandardStems / 2, standard.blocks, standard.audioSec, standard.renderCpuSec,
      standard.processCpuSec, standard.otherThreadsCpuSec, standard.peak, standard.voicesAtEnd, policy);

  // The stem counts take turns, round after round, and each count's median is
  // printed: the machine's speed drifts over a run, and sessions of one count
  // after another would put that drift into the ratios.
  std::vector<std::vector<Stem>> sets;
  for (int count : kScalingStems) sets.push_back(writeStems(dir, "scale" + std::to_string(count), count, scaleSeconds));
  std::vector<std::vector<double>> rtfs(sets.size());
  for (int round = 0; round < kScalingRounds; ++round) {
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const SessionFigures figures = renderSession(sets[k], scaleSeconds);
      rtfs[k].push_back(figures.audioSec / figures.processCpuSec);
    }
  }
  for (const auto& set : sets) removeStems(set);
  std::string scaling;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    std::sort(rtfs[k].begin(), rtfs[k].end());
    char field[64];
    std::snprintf(field, sizeof field, "%srtf_%d=%.1f", scaling.empty() ? "" : " ", kScalingStems[k],
                  percentile(rtfs[k], 0.5));
    scaling += field;
  }
  std::printf("%s\n", scaling.c_str());

  const auto& us = standard.blockUs;
  std::printf("rtf=%.1f rtf_total_cpu=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f allocs=%llu locks=%llu\n",
              standard.audioSec / standard.renderCpuSec, standard.audioSec / standard.processCpuSec,
              percentile(us, 0.50), percentile(us, 0.99), percentile(us, 0.999), us.back(),
              static_cast<unsigned long long>(standard.counters.allocations),
              static_cast<unsigned long long>(standard.counters.lockAcquisitions));
  return 0;
}
