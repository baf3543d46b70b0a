#pragma once
// The workspace's two confirmations and the flows they guard: hiding a stem's
// channel ("Hide \"{STEM}\"?") and clearing the workspace ("Create New
// Project?"). Each asks first and changes nothing on anything but its
// confirming button.
#include <QCoroTask>
#include <QString>

class QWidget;

namespace tonvik {

class TonvikDAWState;

// Asks, then hides the channel and shows "Hidden {STEM}. Moved to Trash Bin.".
QCoro::Task<> hideChannelWithConfirmation(QWidget* parent, TonvikDAWState& state, QString stemKey);
// Asks, then resets the workspace to an empty project.
QCoro::Task<> newProjectWithConfirmation(QWidget* parent, TonvikDAWState& state);

}  // namespace tonvik
