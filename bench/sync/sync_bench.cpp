// One display frame of the timeline's synchroniser in a large session: 16 stems
// playing on the offline engine, 2 000 notes on the selected stem (the vertical
// follow and the synth meter walk them), ten cut regions on every stem, a
// loudness envelope and a meter per stem. The engine renders a block between
// frames, untimed, so positions move as in playback.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/vox_synth.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"
#include "ui/timeline/audio_sync.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

constexpr int kStems = 16;
constexpr int kNotes = 2000;
constexpr double kSongSec = 300.0;
constexpr int kFrames = 3000;

// Drives a coroutine to its end from ordinary code by pumping the event loop until the wrapper
// sets the flag. The flag lives on this stack frame, which is sound because the function can't
// return before it is set; a task that never finishes keeps the loop here for good.
void runToEnd(QCoro::Task<> task) {
  bool done = false;
  // The task and the flag's address go in as parameters, which the coroutine frame keeps. Captures
  // would sit in the lambda object, a temporary gone after this statement while the coroutine may
  // still be suspended.
  launchDetached([](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
    co_await std::move(t);
    *d = true;
  }(std::move(task), &done));
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  setAudioBackend(engine::BackendKind::Offline);
  if (!ensureAudioEngine().ok()) {
    std::fprintf(stderr, "the offline engine did not start\n");
    return 1;
  }
  TonvikDAWState state;
  state.songDuration = kSongSec;
  // Short stems are enough: only the voices' positions and volumes matter.
  const Json tone = Json::array({{{"start_time", 0.0}, {"end_time", 20.0}, {"actual_midi", 57.0}}});
  const QByteArray wav = renderNotesToWavBytes(tone, SynthSettings{}, 20.0);
  const QStringList names = {"vocals", "drums", "kick",   "snare",   "hihat", "toms",    "cymbals", "bass",
                             "guitar", "piano", "synth2", "strings", "brass", "vocals2", "organ",   "other"};
  for (int s = 0; s < kStems; ++s) {
    const QString stem = names[s];
    state.stemAudioBuffers.insertOrAssign(stem, wav);
    runToEnd(state.audio().loadStemPlayerSource(stem, QString(), QStringLiteral("bench")));
    std::vector<CutRegion> cuts;
    // From 10–12 s for c = 0 to 280–282 s for c = 9, so every region lies inside the 300 s song.
    for (int c = 0; c < 10; ++c) cuts.push_back(CutRegion{30.0 * c + 10.0, 30.0 * c + 12.0});
    state.cutRegions.insertOrAssign(stem, std::move(cuts));
    ChannelState& channel = state.getChannelState(stem);
    channel.rmsEnvelope.assign(static_cast<size_t>(kSongSec * 10), 0.2);
  }
  Json notes = Json::array();
  for (int i = 0; i < kNotes; ++i) {
    // Notes start 0.15 s apart and last 0.12 s, leaving gaps of 0.03 s; the last runs from 299.85
    // to 299.97 s, still within the song.
    const double start = i * kSongSec / kNotes;
    notes.push_back({{"start_time", start}, {"end_time", start + 0.12}, {"actual_midi", 55.0 + i % 14}});
  }
  state.allStemsNotes.insertOrAssign(QStringLiteral("vocals"), notes);
  state.selectedStem = QStringLiteral("vocals");
  state.getChannelState(QStringLiteral("synth"));
  // The second argument comes to 300 * 50 - 1600 = 13400.
  state.timelineScroll->attach(1600, kSongSec * 50 - 1600);
  state.pitchScroll->attach(600, 49 * 8 - 600 + 400);
  runToEnd(state.audio().playAllPlayers());

  ObservableNumber playhead;
  AudioSync sync(state, playhead);
  // Built once ahead of the loop, so the tick times leave out the cost of building it.
  const DisplayNotesPtr display = buildDisplayNotes(state.rawNotes());
  const PitchRange range = canvasPitchRange(state.selectedStem);
  std::vector<float> block(256 * 2);
  std::vector<double> us;
  us.reserve(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    if (!audioEngine().renderOffline(block)) {
      std::fprintf(stderr, "sync_bench: the engine could not render a block\n");
      return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    sync.tick(*display, range);
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The lookup below picks by rank, so the times must be in ascending order first.
  std::sort(us.begin(), us.end());
  // With 3000 times, q = 0.5 reads index 1500 and q = 0.99 index 2970, leaving 29 entries above
  // it. The min keeps q = 1 from reading one past the end.
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("stems=%d\n", kStems);
  std::printf("notes=%d\n", kNotes);
  std::printf("frames=%d\n", kFrames);
  std::printf("playing=%d\n", state.isPlaying ? 1 : 0);
  std::printf("sync_tick_median_us=%.1f\n", at(0.5));
  std::printf("sync_tick_p99_us=%.1f\n", at(0.99));
  return 0;
}
