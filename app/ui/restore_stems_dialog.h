#pragma once
// "Restore Hidden Stems": the channels moved to the trash bin, each with a
// button that brings it back.
class QWidget;

namespace tonvik {

class TonvikDAWState;

void showRestoreStemsDialog(TonvikDAWState& state, QWidget* parent);

}  // namespace tonvik
