#pragma once
// How every bottom sheet of the workstation comes into view: its panel slides
// up from below the host's bottom edge to `target` over `timings().sheetRise`.
#include <QRect>

class QWidget;

namespace tonvik {

void riseIntoView(QWidget* panel, const QRect& target);

}  // namespace tonvik
