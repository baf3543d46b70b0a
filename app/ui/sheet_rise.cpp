/*
 * Animates a panel's geometry from one panel height below its target, slowing towards the end.
 */
#include "ui/sheet_rise.h"

#include <QPropertyAnimation>
#include <QWidget>

#include "core/timings.h"

namespace tonvik {

void riseIntoView(QWidget* panel, const QRect& target) {
  auto* rise = new QPropertyAnimation(panel, "geometry", panel);
  rise->setDuration(static_cast<int>(timings().sheetRise.count()));
  rise->setStartValue(target.translated(0, target.height()));
  rise->setEndValue(target);
  rise->setEasingCurve(QEasingCurve::OutCubic);
  // Placed at the start before show(), so the panel never flashes at its final position.
  panel->setGeometry(rise->startValue().toRect());
  panel->show();
  rise->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace tonvik
