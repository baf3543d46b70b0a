#pragma once
// Thin flat scroll bars for views that scroll on their own: the timeline
// following playback and the live grid following the voice move their bars on
// nearly every frame. The application style draws its shaded bar with tall
// gradient fills, which Qt's raster engine hands to its thread pool and waits
// for: a few hundred microseconds a repaint, milliseconds at the tail. A flat
// opaque bar repaints in tens of microseconds.
class QScrollBar;

namespace tonvik::ui {

inline constexpr int kFlatScrollBarPx = 10;

void makeFlat(QScrollBar* bar);

}  // namespace tonvik::ui
