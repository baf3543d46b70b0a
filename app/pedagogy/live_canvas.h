#pragma once
// The live coach's grid: a fixed piano range (C2..C6, 24 px rows) with the key
// column on the left and the scrolling pitch trace over the rest, kept
// centred on the current pitch.
#include <QColor>
#include <QScrollArea>
#include <QSize>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace tonvik::pedagogy {

using PitchHistory = std::vector<std::optional<double>>;

// A note of the target melody in history coordinates: entries [fromEntry,
// toEntry) of the visible history fall inside it.
struct TargetBar {
  double fromEntry = 0.0;
  double toEntry = 0.0;
  int midi = 60;
};

struct LiveGeometry {
  static constexpr int kMinMidi = 36;
  static constexpr int kMaxMidi = 84;
  static constexpr int kRowHeightPx = 24;
  static constexpr int kKeyColumnWidthPx = 60;
  static constexpr int kGridHeightPx = (kMaxMidi - kMinMidi + 1) * kRowHeightPx;
};

// The trace over the semitone grid. Entry k sits at x = w / maxHistory × k on
// its pitch row's centre line; a gap lifts the pen, so a lone entry between
// gaps draws nothing. With target bars, the bars are drawn under the trace and
// each piece of the trace takes the tuning colour of its distance from the
// target note under it (red where no target note is).
struct LivePitchPainter {
  std::shared_ptr<const PitchHistory> history;
  int maxHistory = 150;
  int minMidi = LiveGeometry::kMinMidi;
  int maxMidi = LiveGeometry::kMaxMidi;
  double rowHeight = LiveGeometry::kRowHeightPx;
  std::shared_ptr<const std::vector<TargetBar>> targets;  // none: the plain red trace
  // The opaque colour under the grid, when the painter lays it down itself;
  // none draws the grid over what is there.
  std::optional<QColor> background;

  void paint(QPainter& painter, QSize size) const;
  double xOfEntry(int k, double width) const { return width / maxHistory * k; }
  double yOfPitch(double midi) const { return (maxMidi - midi) * rowHeight + rowHeight / 2.0; }
  // The target note under entry k, if any.
  std::optional<int> targetAt(int k) const;
};

// The MIDI number the key column lights for a history's last entry.
std::optional<int> litKeyOf(const PitchHistory& history);

class LiveScrollingCanvas : public QScrollArea {
  Q_OBJECT
 public:
  explicit LiveScrollingCanvas(int maxHistory, QWidget* parent = nullptr);

  // A new history (and target bars): redraws and centres the most recent pitch.
  void setHistory(std::shared_ptr<const PitchHistory> history,
                  std::shared_ptr<const std::vector<TargetBar>> targets = nullptr);
  const LivePitchPainter& tracePainter() const { return trace_; }
  // The content widget: key column and trace, the full grid height.
  QWidget* grid() const { return widget(); }

 private:
  class Grid;
  LivePitchPainter trace_;
};

}  // namespace tonvik::pedagogy
