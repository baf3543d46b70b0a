// Renders a dense vocal layer as the workstation would and reports how much faster
// than real time that is: the song's length over the processor time of the one
// thread that renders it (best of a few runs), so other programs on a shared
// machine do not count against it. Wall-clock time is printed beside it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <random>

#include <QCoreApplication>

#include "audio/vox_synth.h"
#include "main/tonvik_daw_state.h"
#include "models/note_record.h"

using namespace tonvik;

namespace {

constexpr int kNotes = 2000;
constexpr double kSongSec = 300.0;
constexpr int kContourPoints = 100;
constexpr int kRuns = 5;

// Notes as the pitch tracker leaves them: back to back with some overlap, each
// with a vibrato-and-drift contour, a few muted, stretched or shifted.
Json denseLayer() {
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Json notes = Json::array();
  const double spacingSec = kSongSec / kNotes;
  for (int k = 0; k < kNotes; ++k) {
    const double startSec = k * spacingSec + 0.02 * unit(rng);
    const double lengthSec = spacingSec * (0.6 + 1.2 * unit(rng));
    Json contour = Json::array();
    const double vibratoHz = 5.0 + unit(rng);
    const double driftCents = 40.0 * (unit(rng) - 0.5);
    for (int p = 0; p < kContourPoints; ++p) {
      const double along = static_cast<double>(p) / (kContourPoints - 1);
      contour.push_back(30.0 * std::sin(2.0 * std::numbers::pi * vibratoHz * along * lengthSec) + driftCents * along);
    }
    Json n = Json::object();
    n[note_keys::kStartTime] = startSec;
    n[note_keys::kEndTime] = startSec + lengthSec;
    n[note_keys::kActualMidi] = 48.0 + std::floor(24.0 * unit(rng)) + 0.3 * (unit(rng) - 0.5);
    n[note_keys::kCentsShift] = std::round(20.0 * (unit(rng) - 0.5));
    n[note_keys::kTimeRatio] = unit(rng) < 0.1 ? 1.25 : 1.0;
    n[note_keys::kIsMuted] = unit(rng) < 0.02;
    n[note_keys::kContour] = std::move(contour);
    notes.push_back(std::move(n));
  }
  return notes;
}

struct Timing {
  double cpuSec = 1e300;   // processor time of the rendering: the one core's share
  double wallSec = 1e300;  // includes time other programs took from it
};

// The program renders on one thread, so its processor time is that thread's.
double processCpuSec() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

template <typename F>
Timing best(F&& run) {
  Timing t;
  for (int r = 0; r < kRuns; ++r) {
    const double cpu0 = processCpuSec();
    const auto wall0 = std::chrono::steady_clock::now();
    run();
    t.wallSec = std::min(t.wallSec, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    t.cpuSec = std::min(t.cpuSec, processCpuSec() - cpu0);
  }
  return t;
}

// The history of a large project: 8 stems of 5 000 notes with the keys an
// analysed and edited note carries. Each round is what a user does: an edit
// of the selected stem, the snapshot taken before the next edit, that edit
// (the first change after a snapshot copies the stem it changes), and an
// undo. The entry's text (what an archive stores) is timed apart.
struct HistoryTiming {
  double snapshotMs = 0, editMs = 0, applyMs = 0, textMs = 0;
};

HistoryTiming historyTiming() {
  TonvikDAWState state;
  for (int stem = 0; stem < 8; ++stem) {
    Json notes = Json::array();
    for (int i = 0; i < 5000; ++i)
      notes.push_back(Json{{"start_time", i * 0.06},
                           {"end_time", i * 0.06 + 0.05},
                           {"actual_midi", 60.0 + i % 12},
                           {"semitone_shift", 0},
                           {"cents_shift", 0},
                           {"vibrato_scale", 1.0},
                           {"drift_scale", 1.0},
                           {"time_ratio", 1.0},
                           {"isMuted", false},
                           {"isDeleted", false},
                           {"amplitude", 0.8},
                           {"display_midi", 60.13 + i % 12},
                           {"xray_cents", 13.0}});
    state.allStemsNotes.insertOrAssign(QStringLiteral("stem%1").arg(stem), std::move(notes));
  }
  state.selectedStem = QStringLiteral("stem0");
  state.registerUndoSnapshot();
  HistoryTiming best{1e9, 1e9, 1e9, 1e9};
  for (int r = 0; r < kRuns; ++r) {
    // Looked up at each change: a snapshot shares the list, and the change
    // goes to the project's own copy.
    state.editRawNotes()[static_cast<size_t>(r)]["cents_shift"] = r + 1;
    auto t0 = std::chrono::steady_clock::now();
    state.registerUndoSnapshot();
    auto t1 = std::chrono::steady_clock::now();
    state.editRawNotes()[static_cast<size_t>(r + 100)]["semitone_shift"] = 1;
    auto t2 = std::chrono::steady_clock::now();
    state.undo();
    auto t3 = std::chrono::steady_clock::now();
    const size_t bytes = state.redoStack.back().text().size();
    auto t4 = std::chrono::steady_clock::now();
    if (bytes == 0) std::abort();
    best.snapshotMs = std::min(best.snapshotMs, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best.editMs = std::min(best.editMs, std::chrono::duration<double, std::milli>(t2 - t1).count());
    best.applyMs = std::min(best.applyMs, std::chrono::duration<double, std::milli>(t3 - t2).count());
    best.textMs = std::min(best.textMs, std::chrono::duration<double, std::milli>(t4 - t3).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const HistoryTiming history = historyTiming();
  const Json notes = denseLayer();
  const SynthSettings settings;  // saw, contour tracking on: what a first preview plays
  size_t bytes = 0;
  const Timing wav = best([&] { bytes = renderNotesToWavBytes(notes, settings, kSongSec).size(); });
  const Timing render = best([&] { renderNotes(notes, settings, kSongSec); });
  SynthSettings basicPitch = settings;
  basicPitch.useXrayContour = false;
  const Timing basic = best([&] { renderNotes(notes, basicPitch, kSongSec); });
  SynthSettings sineWave = settings;
  sineWave.waveform = Waveform::sine;
  const Timing sine = best([&] { renderNotes(notes, sineWave, kSongSec); });

  std::printf("notes=%d\n", kNotes);
  std::printf("contour_points=%d\n", kContourPoints);
  std::printf("song_sec=%.1f\n", kSongSec);
  std::printf("wav_bytes=%zu\n", bytes);
  std::printf("render_cpu_ms=%.1f\n", render.cpuSec * 1000.0);
  std::printf("wav_cpu_ms=%.1f\n", wav.cpuSec * 1000.0);
  std::printf("wav_wall_ms=%.1f\n", wav.wallSec * 1000.0);
  std::printf("synth_render_x_realtime=%.1f\n", kSongSec / render.cpuSec);
  std::printf("synth_basic_pitch_x_realtime=%.1f\n", kSongSec / basic.cpuSec);
  std::printf("synth_sine_x_realtime=%.1f\n", kSongSec / sine.cpuSec);
  std::printf("synth_wall_x_realtime=%.1f\n", kSongSec / wav.wallSec);
  std::printf("undo_snapshot_ms=%.1f\n", history.snapshotMs);
  std::printf("undo_edit_after_snapshot_ms=%.1f\n", history.editMs);
  std::printf("undo_apply_ms=%.1f\n", history.applyMs);
  std::printf("undo_entry_text_ms=%.1f\n", history.textMs);
  std::printf("synth_x_realtime=%.1f\n", kSongSec / wav.cpuSec);
  return 0;
}
