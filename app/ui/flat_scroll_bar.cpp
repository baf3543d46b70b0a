/*
 * Replaces a scroll bar's look with a style sheet of solid fills, without arrow buttons or a
 * separate page colour.
 */
#include "ui/flat_scroll_bar.h"

#include <QScrollBar>

namespace tonvik::ui {

// The single arg() fills both %1 marks, so a vertical bar is 10 px wide and a horizontal one 10 px
// high. The 24 px minimum keeps the handle large enough to grab when the content is very long.
void makeFlat(QScrollBar* bar) {
  // Opaque colours only: a translucent fill down a tall bar goes through the
  // same thread pool as the gradients.
  bar->setStyleSheet(QStringLiteral("QScrollBar { background: #121216; border: none; margin: 0; }"
                                    "QScrollBar:vertical { width: %1px; }"
                                    "QScrollBar:horizontal { height: %1px; }"
                                    "QScrollBar::handle { background: #4a4a50; border: none; }"
                                    "QScrollBar::handle:hover { background: #5e5e66; }"
                                    "QScrollBar::handle:disabled { background: #26262b; }"
                                    "QScrollBar::handle:vertical { min-height: 24px; }"
                                    "QScrollBar::handle:horizontal { min-width: 24px; }"
                                    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; "
                                    "background: none; }"
                                    "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
                         .arg(kFlatScrollBarPx));
}

}  // namespace tonvik::ui
