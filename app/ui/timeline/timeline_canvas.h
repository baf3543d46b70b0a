#pragma once
// The timeline canvas: the key column and the roll of the selected stem under
// one vertical scroll, the trim curtains and the playhead over the roll, every
// pointer gesture on it, and the per-frame synchroniser.
//
// Cost model: a rebuild (any workstation redraw) makes new display notes and
// painters; the roll renders into a cached picture of a window a little wider
// and taller than the view, and re-renders only when a rebuild changed what it
// shows or the view left that window. A playhead move repaints the two 2-px
// strips of the bar and, only when the lit keys change, the key column.
//
// Threading: UI thread only.
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/observable.h"
#include "core/shared_json_map.h"
#include "ui/timeline/audio_sync.h"
#include "ui/timeline/canvas_geometry.h"
#include "ui/timeline/painters.h"

class QScrollBar;

namespace tonvik {
class TonvikDAWState;
}

namespace tonvik::timeline {

class TimelineCanvasWidget;

// The key column: 30 px wide with a 2-px black line on its right edge.
class KeyColumnWidget : public QWidget {
 public:
  explicit KeyColumnWidget(TimelineCanvasWidget& canvas);
  static constexpr int kWidthPx = 30;
  // Repaints only when the lit keys, the notes or the vertical offset changed;
  // a change of light alone repaints only the rows of the keys concerned.
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TimelineCanvasWidget& canvas_;
  std::map<int, TuningClass> lit_;
  PianoKeysPainter last_;
  double lastOffset_ = -1.0;
};

class RollWidget : public QWidget {
 public:
  explicit RollWidget(TimelineCanvasWidget& canvas);
  void invalidateCache() { cacheValid_ = false; }
  // Repaints the bar's old and new strips.
  void movePlayhead(double timeSec);
  int playheadX() const { return playheadX_; }
  // Number of times the roll was rendered into its cache (for tests).
  int cacheRenders() const { return cacheRenders_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void ensureCache();
  QRect playheadRect(int x) const;
  void cancelPress();

  TimelineCanvasWidget& canvas_;
  QImage cache_;
  QRectF cacheWindow_;  // content coordinates the cache covers
  bool cacheValid_ = false;
  int cacheRenders_ = 0;
  int playheadX_ = 0;  // content x of the bar's left edge

  // Pointer state: a press becomes a pan once it moves beyond the slop.
  std::optional<QPointF> pressPos_;  // viewport coordinates
  bool panning_ = false;
  bool handPanning_ = false;
  QPointF handStartOffset_;
};

class TimelineCanvasWidget : public QWidget {
  Q_OBJECT
 public:
  explicit TimelineCanvasWidget(TonvikDAWState& state, QWidget* parent = nullptr);
  ~TimelineCanvasWidget() override;

  TonvikDAWState& state() { return state_; }
  ObservableNumber& playheadNotifier() { return playhead_; }
  RollWidget* roll() const { return roll_; }
  KeyColumnWidget* keyColumn() const { return keys_; }
  QScrollBar* horizontalBar() const { return hBar_; }
  QScrollBar* verticalBar() const { return vBar_; }
  QTimer& ticker() { return ticker_; }

  PitchRange range() const { return range_; }
  const DisplayNotesPtr& displayNotes() const { return notes_; }
  const AdvancedPianoRollPainter& rollPainter() const { return rollPainter_; }
  // The two-take layer, present while the comparison is shown.
  const std::optional<DualXRayContourPainter>& dualPainter() const { return dualPainter_; }
  std::optional<int> activeNoteIndex() const { return activeNoteIndex_; }
  int scrollGeneration() const { return scrollGeneration_; }
  std::optional<double> cutDragStartX() const { return cutDragStartX_; }
  std::optional<double> cutDragCurrentX() const { return cutDragCurrentX_; }
  QSizeF contentSize() const;
  QPointF scrollOffset() const;

  // One display frame of the synchroniser; the ticker calls it.
  void syncFrame();
  // Re-derives the display notes and painters from the workstation.
  void rebuild();

  // The gestures in roll content coordinates (the roll's mouse handlers call
  // these; so may a test that wants one step at a time).
  void tapDown(QPointF contentPx);
  void tapUp(QPointF contentPx);
  void panStart(QPointF contentPx);
  void panUpdate(QPointF contentPx);
  void panEnd();
  void panCancel();
  bool panHandlersInstalled() const;
  bool scrollLocked() const;

  // Scroll notifications of the horizontal view.
  void userScrollStart();
  void scrollUpdate(bool byUserDrag, double deltaPx);
  void scrollEnd();

  // Opens the note inspector on a note of the selected stem; replaceable
  // where no window should open.
  std::function<void(int noteIndex)> openInspector;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  // The two-take layer from the comparison lists, converted only when they change.
  void rebuildDualLayer();
  friend class RollWidget;
  friend class KeyColumnWidget;
  void layoutChildren();
  void attachScrolls();
  void onHorizontalOffset(double px);
  void onVerticalOffset(double px);
  void onPlayhead(double timeSec);
  void playPitchFeedback(double midi);
  void seekToScrollPosition();
  void setCutEnds(std::optional<double> start, std::optional<double> current);
  ContourWindow contourWindowAroundView() const;
  // Re-reads the records when the roll is about to draw X-Ray contours of
  // notes whose contours the display list left out.
  void ensureContours(double fromPx, double toPx);
  // Brings the display list up to the records: kept as it is when no record
  // changed and its contours span [fromPx, toPx] (or none are wanted), else
  // updated from the records edited since it was made, or read afresh.
  void refreshNotes(double fromPx, double toPx);
  // The selected stem's continuous X-Ray line, converted again only when it changed.
  ContourLinePtr contourLine();

  TonvikDAWState& state_;
  ObservableNumber playhead_;
  AudioSync sync_;
  QTimer ticker_;
  KeyColumnWidget* keys_;
  RollWidget* roll_;
  QScrollBar* hBar_;
  QScrollBar* vBar_;

  PitchRange range_;
  DisplayNotesPtr notes_;
  // What notes_ and line_ were made from: their lists' stamps.
  SharedJsonMap::Stamp notesStamp_;
  ContourLinePtr line_;
  SharedJsonMap::Stamp lineStamp_;
  AdvancedPianoRollPainter rollPainter_;
  GlobalTrimPainter trimPainter_;
  std::optional<DualXRayContourPainter> dualPainter_;
  // The comparison's lists as last converted: converted again only when they change.
  Json dualSource_ = Json::array({Json::array(), Json::array(), Json::array()});

  int scrollGeneration_ = 0;
  std::optional<int> activeNoteIndex_;
  double dragStartY_ = 0.0;
  int dragStartSemitoneShift_ = 0;
  int dragStartCentsShift_ = 0;
  std::optional<double> cutDragStartX_;
  std::optional<double> cutDragCurrentX_;
  std::optional<int> pressedNote_;
};

}  // namespace tonvik::timeline
