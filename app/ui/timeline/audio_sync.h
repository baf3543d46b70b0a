#pragma once
// The per-frame synchroniser of the timeline: once per display frame it reads
// where the engine plays, moves the displayed playhead, wraps the loop, stops
// at the mix end, feeds the meters, silences cut regions and keeps the view on
// the playhead and the sung register.
//
// Threading: UI thread only.
#include "core/observable.h"
#include "ui/timeline/canvas_geometry.h"
#include "ui/timeline/display_notes.h"

namespace tonvik {
class TonvikDAWState;
}

namespace tonvik::timeline {

// The view reads the playhead this far behind the engine, which is ahead of
// the loudspeaker by its buffers; meters lag less, since they are coarse.
inline constexpr double kDisplayLagSec = 0.10;
inline constexpr double kMeterLagSec = 0.02;
// Share of the viewport left of the playhead while following, and the share of
// the remaining distance the vertical view moves each frame.
inline constexpr double kFollowAnchor = 0.35;
inline constexpr double kVerticalEasing = 0.15;

class AudioSync {
 public:
  AudioSync(TonvikDAWState& state, ObservableNumber& playhead) : state_(state), playhead_(playhead) {}

  // One display frame. `notes` are the selected stem's display notes (for
  // the vertical follow); `range` the canvas's pitch range.
  void tick(const DisplayNotes& notes, PitchRange range);

 private:
  void updateMeters(double meterTimeSec);
  void applyCutRegionVolumes(double meterTimeSec);
  void follow(const DisplayNotes& notes, PitchRange range, double displayedSec, double positionSec);

  TonvikDAWState& state_;
  ObservableNumber& playhead_;
};

}  // namespace tonvik::timeline
