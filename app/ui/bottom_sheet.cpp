/*
 * Covers a host widget with a layer and slides a panel up inside it. A subclass supplies the panel
 * and its resting place, and open() must run before the panel can take part in clicks or resizes.
 * A press outside the panel and Esc both end in close().
 */
#include "ui/bottom_sheet.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>

#include "core/timings.h"

namespace tonvik {

BottomSheet::BottomSheet(QWidget* host) : QWidget(host) {
  setGeometry(host->rect());
  // The newest sheet takes the keyboard, so Esc closes the one on top; keys
  // its controls leave unused come up to it.
  setFocusPolicy(Qt::StrongFocus);
  // Resize events go to the host, not to this child, so the layer watches for them through a
  // filter.
  host->installEventFilter(this);
}

// Deferred, because close() is called from the sheet's own event handlers, which must finish
// first.
void BottomSheet::close() { deleteLater(); }

void BottomSheet::open(QWidget* panel) {
  panel_ = panel;
  raise();
  show();
  setFocus(Qt::PopupFocusReason);
  const QRect target = panelGeometry();
  auto* rise = new QPropertyAnimation(panel_, "geometry", this);
  rise->setDuration(static_cast<int>(timings().sheetRise.count()));
  // Starts one panel height below its place: resting at y 400 with height 200, it rises from y
  // 600.
  rise->setStartValue(target.translated(0, target.height()));
  rise->setEndValue(target);
  rise->setEasingCurve(QEasingCurve::OutCubic);
  panel_->setGeometry(rise->startValue().toRect());
  panel_->show();
  rise->start(QAbstractAnimation::DeleteWhenStopped);
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
  if (panel_ && !panel_->geometry().contains(event->position().toPoint())) close();
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    if (panel_) panel_->setGeometry(panelGeometry());
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tonvik
