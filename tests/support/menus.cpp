/*
 * Drives menus and windows through mouse clicks and the running event loop. The click on a menu
 * entry is scheduled before the menu opens, because opening it blocks until it closes; the window
 * search polls the top-level widgets until one matches or the time is up.
 */
#include "support/menus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "support/coroutines.h"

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
    // Without a matching entry the menu must be closed here, or the click that opened it would not
    // return.
    menu->close();
  });
  QTest::mouseClick(button, Qt::LeftButton);
  QApplication::processEvents();
  if (QWidget* open = QApplication::activePopupWidget()) open->close();
  return chosen;
}

QWidget* waitForWindow(const QString& objectName, int timeoutMs) {
  QWidget* found = nullptr;
  waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->objectName() == objectName && w->isVisible()) found = w;
        return found != nullptr;
      },
      timeoutMs);
  return found;
}

}  // namespace tonvik::test
