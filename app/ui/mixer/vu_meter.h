#pragma once
// The LED level meter of the mixer strips and the meter bridge, and the small
// bouncing equaliser of the status line. A meter listens to one level and
// repaints alone, and only when the number of lit segments changes.
#include <QColor>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>

class QPainter;
class QVariantAnimation;

namespace tonvik {

class ObservableNumber;

namespace mixer {

// Eight segments across the area: green for the first five, amber for the
// next two, red for the last; unlit ones in their colour, nearly transparent.
struct HorizontalVuMeterPainter {
  static constexpr int kSegments = 8;
  double level = 0.0;

  // ceil(level × 8) within 0..8.
  int litSegments() const;
  static QColor segmentColour(int index);
  void paint(QPainter& painter, QSize size) const;
  bool shouldRepaint(const HorizontalVuMeterPainter& old) const { return litSegments() != old.litSegments(); }
};

class ChannelVuMeter : public QWidget {
  Q_OBJECT
 public:
  // A strip's meter is 48 × 6 px; the bridge's spans its chip.
  explicit ChannelVuMeter(QWidget* parent = nullptr);

  // Listens to `level`; `shown` turns its value into what is drawn (0 while the
  // transport stands, the channel is muted or not heard). Either may be empty.
  void bind(ObservableNumber* level, std::function<double()> shown);
  // Draws again from the bound level (the gate's conditions changed).
  void refreshLevel();
  double shownLevel() const { return painter_.level; }
  int litSegments() const { return painter_.litSegments(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<ObservableNumber> level_;
  QMetaObject::Connection connection_;
  std::function<double()> shown_;
  HorizontalVuMeterPainter painter_;
};

// Three bars rising and falling, a half cycle each way (600 ms), while work runs.
class BouncingEqIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit BouncingEqIndicator(QColor accent, double size = 12, QWidget* parent = nullptr);
  void setAccent(QColor accent);
  QColor accent() const { return accent_; }
  // Height of bar i (0..2) at the running value a in 0..1.
  static double barHeightPx(int bar, double a);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor accent_;
  double value_ = 0.0;
  QVariantAnimation* controller_ = nullptr;
};

}  // namespace mixer
}  // namespace tonvik
