#pragma once
// The file dialogs of saving and loading project archives. The workstation
// uses Qt's dialogs; tests answer through their own implementation.
#include <QCoroTask>
#include <QString>
#include <optional>

namespace tonvik {

class ProjectDialogs {
 public:
  virtual ~ProjectDialogs() = default;
  // The save dialog, opened on `suggestedFileName`: the chosen path, or none
  // when the user cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseSavePath(QString suggestedFileName) = 0;
  // One existing file of any type, or none when the user cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseProjectToOpen() = 0;
};

}  // namespace tonvik
