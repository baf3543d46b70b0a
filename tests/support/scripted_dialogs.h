#pragma once
// Upload questions answered from a script: each field is the answer its
// question gets (none = the user cancelled), and what the flow offered is kept.
#include <QStringList>
#include <optional>

#include "daw/project_dialogs.h"
#include "daw/upload_dialogs.h"

namespace tonvik::test {

class ScriptedDialogs : public UploadDialogs {
 public:
  std::optional<UploadChoice> uploadType = UploadChoice{"mix", "vocals"};
  std::optional<QString> profile = QStringLiteral("standard");
  std::optional<InstrumentChoice> instruments = InstrumentChoice{true, true};
  std::optional<QString> identity = QStringLiteral("vocals");
  QStringList uploadCatalogue, importKeys;

  // A single "vocals" stem: the shortest road to notes.
  static std::unique_ptr<ScriptedDialogs> vocalsStem() {
    auto d = std::make_unique<ScriptedDialogs>();
    d->uploadType = UploadChoice{"stem", "vocals"};
    return d;
  }

  QCoro::Task<std::optional<UploadChoice>> showUploadTypeDialog(QWidget*, QStringList catalogue) override {
    uploadCatalogue = catalogue;
    auto answer = uploadType;  // a copy: the script may be asked again
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> showAcousticProfileDialog(QWidget*) override {
    auto answer = profile;
    co_return answer;
  }
  QCoro::Task<std::optional<InstrumentChoice>> showOptimizeMixDialog(QWidget*) override {
    auto answer = instruments;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> showIdentifyImportedTrackDialog(QWidget*, QStringList keys) override {
    importKeys = keys;
    auto answer = identity;
    co_return answer;
  }
};

// The project file dialogs answered from a script; the suggested names the
// save dialog was opened with are kept.
class ScriptedProjectDialogs : public ProjectDialogs {
 public:
  std::optional<QString> savePath;
  std::optional<QString> openPath;
  QStringList suggestedNames;

  QCoro::Task<std::optional<QString>> chooseSavePath(QString suggestedFileName) override {
    suggestedNames << suggestedFileName;
    auto answer = savePath;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> chooseProjectToOpen() override {
    auto answer = openPath;
    co_return answer;
  }
};

}  // namespace tonvik::test
