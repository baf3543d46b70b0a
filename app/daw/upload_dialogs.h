#pragma once
// The questions the upload and import flows ask. The workstation uses the Qt
// dialogs; tests answer through their own implementation.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QWidget;

namespace tonvik {

struct UploadChoice {
  QString type;  // "mix" or "stem"
  QString stem;  // the stem key; used only for "stem"
};

struct InstrumentChoice {
  bool vocals = true;
  bool guitar = true;
};

class UploadDialogs {
 public:
  virtual ~UploadDialogs() = default;
  // "Audio Upload Type": all three catalogue groups offered for a single stem.
  virtual QCoro::Task<std::optional<UploadChoice>> showUploadTypeDialog(QWidget* context, QStringList catalogue) = 0;
  // "Select Acoustic Profile": "standard" or "classical".
  virtual QCoro::Task<std::optional<QString>> showAcousticProfileDialog(QWidget* context) = 0;
  // "OPTIMIZE EXTRACTION".
  virtual QCoro::Task<std::optional<InstrumentChoice>> showOptimizeMixDialog(QWidget* context) = 0;
  // "Identify Imported Track": pop/rock and orchestral keys only.
  virtual QCoro::Task<std::optional<QString>> showIdentifyImportedTrackDialog(QWidget* context, QStringList keys) = 0;
};

}  // namespace tonvik
