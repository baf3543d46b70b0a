// A redraw of the workstation screen after a state change.
//
// The project: 16 separated stems with loudness envelopes on the minimap, the
// selected vocal stem with 10 000 notes over 5 minutes, a dozen markers, cut
// regions, undo history. The window is 1920×1080 (offscreen platform). Each
// frame makes one change the way the controls do (the playhead moves, a
// marker is added, the loop is flipped, a note is shifted with an undo step,
// the selected stem changes and comes back, the zoom changes), lets the
// coalesced redraw run, and paints the whole window. Times are the processor
// time of the process; the wall-clock p99 is printed beside it.
#include <QApplication>
#include <QCoreApplication>
#include <QPixmap>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "audio/audio_engine.h"
#include "main/tonvik_daw.h"
#include "main/tonvik_daw_state.h"
#include "ui/timeline/timeline_canvas.h"

using namespace tonvik;

namespace {

constexpr int kStems = 16;
constexpr int kNotes = 10000;
constexpr double kSongSec = 300.0;
constexpr int kFrames = 120;
constexpr int kWarmUpFrames = 6;

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  setAudioBackend(engine::BackendKind::Offline);
  if (!ensureAudioEngine().ok()) {
    std::fprintf(stderr, "the offline engine did not start\n");
    return 1;
  }

  TonvikDAW screen(nullptr);
  screen.canvas()->ticker().stop();
  screen.resize(1920, 1080);
  screen.show();
  TonvikDAWState& s = screen.state();
  const QStringList names = {"vocals", "drums", "kick",   "snare",   "hihat", "toms",    "cymbals", "bass",
                             "guitar", "piano", "synth2", "strings", "brass", "vocals2", "organ",   "other"};
  s.update([&] {
    s.songDuration = kSongSec;
    s.originalFileName = QStringLiteral("ballad.wav");
    s.originalMixBytes = QByteArray("RIFF");
    s.currentTaskId = QStringLiteral("bench");
    for (int i = 0; i < kStems; ++i) {
      const QString stem = names[i];
      s.channels.push_back(AudioChannel::forSeparatedStem(stem, i));
      s.generatedStems.insert(stem);
      std::vector<double> envelope(static_cast<std::size_t>(kSongSec * 10));
      for (std::size_t k = 0; k < envelope.size(); ++k) envelope[k] = 0.3 + 0.2 * std::sin(k * 0.01 + i);
      s.getChannelState(stem).rmsEnvelope = std::move(envelope);
      std::vector<CutRegion> cuts;
      for (int c = 0; c < 6; ++c) cuts.push_back(CutRegion{40.0 * c + 10.0, 40.0 * c + 12.0});
      s.cutRegions.insertOrAssign(stem, std::move(cuts));
    }
    Json notes = Json::array();
    for (int i = 0; i < kNotes; ++i) {
      const double start = i * kSongSec / kNotes;
      notes.push_back({{"start_time", start}, {"end_time", start + 0.025}, {"actual_midi", 55.0 + (i * 7) % 19 + 0.2}});
    }
    s.allStemsNotes.insertOrAssign(QStringLiteral("vocals"), std::move(notes));
    s.selectedStem = QStringLiteral("vocals");
    for (int m = 0; m < 12; ++m) s.markers.push_back(Marker{QString::number(m), 20.0 * m + 5.0, QString()});
  });
  QCoreApplication::processEvents();

  const std::vector<std::function<void(int)>> changes = {
      [&](int i) { s.update([&] { s.playheadPosition = std::fmod(i * 7.3, kSongSec); }); },
      [&](int) { s.update([&] { s.isLoopEnabled = !s.isLoopEnabled; }); },
      [&](int i) {
        s.registerUndoSnapshot();
        s.update([&] {
          // As a drag step does; "bass" has no notes, so with it selected nothing changes.
          if (Json* note = s.editRawNote(static_cast<std::size_t>(i * 37 % kNotes))) (*note)["semitone_shift"] = 1;
        });
      },
      // Turn and turn about from one round of the six changes to the next,
      // so that every other note edit finds the vocals selected.
      [&](int i) {
        s.update([&] { s.selectedStem = (i / 6) % 2 ? QStringLiteral("bass") : QStringLiteral("vocals"); });
      },
      [&](int i) { s.setZoomX(40.0 + (i % 5) * 10.0); },
      [&](int i) {
        s.update([&] { s.playheadPosition = 3.0 + i; });
        s.addMarkerAtCurrentPlayhead();
      },
  };

  std::vector<double> cpu, wall;
  for (int i = -kWarmUpFrames; i < kFrames; ++i) {
    const int k = i + kWarmUpFrames;
    const double cpu0 = cpuMs();
    const double wall0 = wallMs();
    changes[static_cast<std::size_t>(k) % changes.size()](k);
    QCoreApplication::processEvents();  // the coalesced redraw
    screen.repaint();                   // and the window painted
    const double cpu1 = cpuMs();
    const double wall1 = wallMs();
    if (i < 0) continue;
    cpu.push_back(cpu1 - cpu0);
    wall.push_back(wall1 - wall0);
  }
  std::printf("stems=%d\n", kStems);
  std::printf("notes=%d\n", kNotes);
  std::printf("window=1920x1080\n");
  std::printf("redraw_p50_ms=%.2f\n", percentile(cpu, 50));
  std::printf("redraw_wall_p99_ms=%.2f\n", percentile(wall, 99));
  std::printf("redraw_p99_ms=%.2f\n", percentile(cpu, 99));
  return 0;
}
