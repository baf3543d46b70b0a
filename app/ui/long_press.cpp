/*
 * Runs the action once the left button has rested on the widget for long enough: a press starts a
 * single-shot timer, and movement, release of any button or hiding stops it, while the events
 * still reach the widget.
 */
#include "ui/long_press.h"

#include <QMouseEvent>
#include <QWidget>

#include "core/timings.h"

namespace tonvik {

LongPressFilter::LongPressFilter(QWidget* widget, std::function<void()> action)
    : QObject(widget), action_(std::move(action)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { action_(); });
  widget->installEventFilter(this);
}

bool LongPressFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        pressGlobal_ = mouse->globalPosition().toPoint();
        timer_.start(timings().longPress);
      }
      break;
    }
    case QEvent::MouseMove:
      // The distance is |dx| + |dy|: 4 + 4 = 8 keeps the timer running, 5 + 4 = 9 stops it.
      if ((static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - pressGlobal_).manhattanLength() > 8)
        timer_.stop();
      break;
    case QEvent::MouseButtonRelease:
    case QEvent::Hide: timer_.stop(); break;
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tonvik
