#pragma once
// "Timeline Color Key": what the colours, the fading and the white border of the
// roll's notes mean.
#include <QDialog>

class QWidget;

namespace tonvik::timeline {

class PitchColorKeyDialog : public QDialog {
  Q_OBJECT

 public:
  explicit PitchColorKeyDialog(QWidget* parent = nullptr);
};

// Opens the key modally over `parent` and returns when it is closed.
void showPitchColorKeyDialog(QWidget* parent);

}  // namespace tonvik::timeline
