#pragma once
// The project archive's file dialogs as Qt dialogs, and the two buttons that
// save and load projects on any workstation page.
#include <memory>

#include "daw/project_dialogs.h"

class QPushButton;
class QWidget;

namespace tonvik {

class TonvikDAWState;

std::unique_ptr<ProjectDialogs> makeQtProjectDialogs(QWidget* parent);

// "Save Project" (Ctrl+S) and "Load Project": each runs its flow on the
// state, is disabled while the workstation is busy, and installs the Qt
// dialogs when the state has none yet.
QPushButton* makeSaveProjectButton(TonvikDAWState& state, QWidget* parent);
QPushButton* makeLoadProjectButton(TonvikDAWState& state, QWidget* parent);

}  // namespace tonvik
