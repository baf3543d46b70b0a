#pragma once
// Scroll position of one axis of the timeline, shared between the widgets that
// show it (roll, ruler, minimap) and the operations that move it.
#include <QObject>
#include <algorithm>

namespace tonvik {

class ScrollController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  double offsetPx() const { return offsetPx_; }
  double maxOffsetPx() const { return maxOffsetPx_; }
  double viewportPx() const { return viewportPx_; }
  bool hasClients() const { return hasClients_; }

  void attach(double viewportPx, double maxOffsetPx) {
    hasClients_ = true;
    viewportPx_ = viewportPx;
    maxOffsetPx_ = std::max(0.0, maxOffsetPx);
    jumpTo(offsetPx_);
  }
  void detach() { hasClients_ = false; }

  void jumpTo(double px) {
    const double clamped = hasClients_ ? std::clamp(px, 0.0, maxOffsetPx_) : std::max(0.0, px);
    if (clamped == offsetPx_) return;
    offsetPx_ = clamped;
    emit offsetChanged(offsetPx_);
  }

 signals:
  void offsetChanged(double offsetPx);

 private:
  double offsetPx_ = 0.0;
  double maxOffsetPx_ = 0.0;
  double viewportPx_ = 0.0;
  bool hasClients_ = false;
};

}  // namespace tonvik
