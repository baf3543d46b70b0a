#pragma once
// Chooses entries of pop-up menus the way a user does: a click opens the
// menu, a click on the entry's place in it chooses it; and finds the windows
// a flow opens, once they are shown.
#include <QString>

class QToolButton;
class QMenu;
class QWidget;

namespace tonvik::test {

// Clicks `button` (whose menu pops up) and then the entry whose text is
// `entry`; false when the menu did not open or had no such enabled entry.
bool chooseFromMenuButton(QToolButton* button, const QString& entry);

// The visible top-level window (dialog) of that object name, once a flow has
// opened it; null when none appeared within `timeoutMs`.
QWidget* waitForWindow(const QString& objectName, int timeoutMs = 5000);

}  // namespace tonvik::test
