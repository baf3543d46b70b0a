#pragma once
// The workspace's confirmations and the flows they guard: hiding a stem's
// channel ("Hide \"{STEM}\"?"), clearing the workspace ("Create New
// Project?") and running X-Ray again over the user's contours. Each asks first and changes nothing on anything but its
// confirming button.
#include <QCoroTask>
#include <QString>

class QWidget;

namespace tonvik {

class TonvikDAWState;

// A question with "Cancel" and one confirming button; true only for that
// button. A confirming colour also marks the question as a warning.
QCoro::Task<bool> confirm(QWidget* parent, QString title, QString text, QString confirmText, QString objectName,
                          QString confirmColour = {}, QString titleColour = {});
// Asks, then hides the channel and shows "Hidden {STEM}. Moved to Trash Bin.".
QCoro::Task<> hideChannelWithConfirmation(QWidget* parent, TonvikDAWState& state, QString stemKey);
// Asks "Force Reprocess", then runs the selected stem's X-Ray analysis again.
QCoro::Task<> reprocessXrayWithConfirmation(QWidget* parent, TonvikDAWState& state);
// Asks, then resets the workspace to an empty project.
QCoro::Task<> newProjectWithConfirmation(QWidget* parent, TonvikDAWState& state);

}  // namespace tonvik
