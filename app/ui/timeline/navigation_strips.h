#pragma once
// The two strips above the canvas: the macro minimap (the whole song at a
// glance, tap or drag to jump) and the timeline ruler (ticks, bars, the loop
// and marker pins, scrolled with the canvas, tap or drag to scrub).
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <vector>

#include "models/note_record.h"

class QPainter;

namespace tonvik {
class TonvikDAWState;
}

namespace tonvik::timeline {

// A stem's colour on the minimap, by name.
QColor minimapStemColor(const QString& stem);

// The minimap picture from the state's values; no widget needed to draw it.
struct MinimapPainter {
  struct Wave {
    QString stem;
    std::vector<double> envelope;  // 10 values per second
  };
  double durationSec = 0.0;
  double playheadSec = 0.0;
  double viewStartSec = 0.0;
  double viewSpanSec = 0.0;
  std::vector<Wave> waves;  // drawn in this order
  std::vector<CutRegion> cutRegions;
  std::vector<Marker> markers;

  // The waves drawn ahead of time (renderWaves for this size), or none to
  // draw them here.
  const QImage* wavesLayer = nullptr;

  void paint(QPainter& painter, QSize size) const;
  // Waves in drawing order from the state: generated stems as they came,
  // the vocals last (on top); muted stems and empty envelopes left out.
  static std::vector<Wave> wavesOf(TonvikDAWState& state);
  // The filled envelopes over a transparent strip of `size` logical pixels at
  // `dpr`: each device column filled up to the envelope at its centre, the
  // top pixel by the part it covers. Hundreds of thousands of envelope points
  // make path fills far too slow for a strip redrawn with every change.
  static QImage renderWaves(const std::vector<Wave>& waves, QSize size, double dpr);
};

class MacroMinimapWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeightPx = 24;
  explicit MacroMinimapWidget(TonvikDAWState& state, QWidget* parent = nullptr);
  // Takes the state's values again and repaints.
  void rebuild();
  // Only the visible-window frame moved (a scroll): the waves, cuts and
  // markers are left as they are.
  void followView();
  const MinimapPainter& painter() const { return painter_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override { rebuild(); }
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void handleInteraction(double x);
  TonvikDAWState& state_;
  MinimapPainter painter_;
  // The waves change far less often than the frame and playhead over them.
  QImage wavesLayer_;
  std::vector<MinimapPainter::Wave> layerWaves_;
};

// The ruler strip, as wide as the canvas content; the screen scrolls it.
class TimelineRulerWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeightPx = 45;
  explicit TimelineRulerWidget(TonvikDAWState& state, QWidget* parent = nullptr);
  void rebuild();
  // The marker whose pin is under a strip point, if any.
  std::optional<Marker> pinAt(QPointF p) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // The ruler is at least as wide as the view it sits in; that view is resized by layouts the
  // screen settles after its own resize, so the ruler follows the view itself.
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scrubTo(double x);
  TonvikDAWState& state_;
  QTimer longPress_;
  std::optional<Marker> pressedPin_;
  bool longPressed_ = false;
};

}  // namespace tonvik::timeline
