#pragma once
// A long press on a widget that has no press behaviour of its own (the
// brand logo): the left button held for `timings().longPress` without
// moving away runs the action once.
#include <QObject>
#include <QPoint>
#include <QTimer>
#include <functional>

class QWidget;

namespace tonvik {

class LongPressFilter : public QObject {
  Q_OBJECT
 public:
  // Owned by `widget`.
  LongPressFilter(QWidget* widget, std::function<void()> action);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTimer timer_;
  QPoint pressGlobal_;
  std::function<void()> action_;
};

}  // namespace tonvik
