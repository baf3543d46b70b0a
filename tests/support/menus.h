#pragma once
// Chooses entries of pop-up menus the way a user does: a click opens the
// menu, a click on the entry's place in it chooses it.
#include <QString>

class QToolButton;
class QMenu;

namespace tonvik::test {

// Clicks `button` (whose menu pops up) and then the entry whose text is
// `entry`; false when the menu did not open or had no such enabled entry.
bool chooseFromMenuButton(QToolButton* button, const QString& entry);

}  // namespace tonvik::test
