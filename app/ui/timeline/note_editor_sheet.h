#pragma once
// The note inspector: a modal sheet rising from the bottom of the window that
// edits one note of the selected stem. Every control changes a working copy;
// only "Save Changes" and "Revert Pitch" write the note, each after an undo
// snapshot, and then redraw the workstation.
//
// The sheet names its note by stem and index and looks the record up again when
// it writes, so a note list replaced meanwhile (an undo, a new analysis) is
// never written through a stale reference.
#include <QPointer>
#include <QWidget>

#include "core/json.h"

class QLabel;
class QPushButton;
class QSlider;
class QToolButton;
class QPropertyAnimation;

namespace tonvik {
class TonvikDAWState;
}

namespace tonvik::timeline {

class NoteInspector : public QWidget {
  Q_OBJECT
 public:
  // Opens the sheet over the window of `context` on note `noteIndex` of the
  // selected stem. Returns the sheet (it deletes itself when closed), or null
  // when there is no such note.
  static NoteInspector* show(QWidget* context, TonvikDAWState& state, int noteIndex);

  // The working copy.
  struct Working {
    int originalCents = 0;
    int newCents = 0;
    double vibratoScale = 1.0;
    double driftScale = 1.0;
    double timeRatio = 1.0;
    bool isMuted = false;
    bool isDeleted = false;
    double tuningProbability = 0.0;
  };
  const Working& working() const { return working_; }

  // Derived texts, as the sheet shows them.
  static QString noteName(const Json& note);
  // Measured deviation in cents: the contour's mean, else the fraction of the pitch.
  static double measuredDeviationCents(const Json& note);
  static QString signedCents(int cents);  // "+5", "0", "-27"

  // Closes without writing.
  void dismiss();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  NoteInspector(QWidget* window, TonvikDAWState& state, QString stem, int noteIndex);
  // The note in the project, or none when it is gone.
  const Json* record() const;
  // The same to change (after the undo snapshot).
  Json* editRecord();
  void buildSheet();
  void refresh();
  void placeSheet();
  void save();
  void revertPitch();
  void closeSheet();

  TonvikDAWState& state_;
  QString stem_;
  int noteIndex_;
  Working working_;
  QWidget* sheet_ = nullptr;
  QLabel* nameLabel_ = nullptr;
  QLabel* deviationLabel_ = nullptr;
  QLabel* xrayLabel_ = nullptr;
  QLabel* forensicLabel_ = nullptr;
  QPushButton* revertButton_ = nullptr;
  QPushButton* snapButton_ = nullptr;
  QLabel* centsLine_ = nullptr;
  QLabel* centsValue_ = nullptr;
  QSlider* centsSlider_ = nullptr;
  QLabel* vibratoValue_ = nullptr;
  QSlider* vibratoSlider_ = nullptr;
  QLabel* driftValue_ = nullptr;
  QSlider* driftSlider_ = nullptr;
  QLabel* stretchValue_ = nullptr;
  QSlider* stretchSlider_ = nullptr;
  QToolButton* muteButton_ = nullptr;
  QToolButton* deleteButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  bool closing_ = false;
};

}  // namespace tonvik::timeline
