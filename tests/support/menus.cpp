#include "support/menus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace tonvik::test {

bool chooseFromMenuButton(QToolButton* button, const QString& entry) {
  bool chosen = false;
  // The menu runs its own event loop while open; the entry is clicked from inside it.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* a : menu->actions()) {
      if (a->text() != entry || !a->isEnabled() || a->isSeparator()) continue;
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
      chosen = true;
      return;
    }
    menu->close();
  });
  QTest::mouseClick(button, Qt::LeftButton);
  QApplication::processEvents();
  if (QWidget* open = QApplication::activePopupWidget()) open->close();
  return chosen;
}

}  // namespace tonvik::test
