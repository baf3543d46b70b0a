#pragma once
// Where the gate leads once a user is through: until the full workstation
// screen exists, a compact page with the essentials — load a song, pick a
// stem, play, hear the synth layer, drag and inspect notes on the timeline
// canvas, undo and redo — and the signed-in e-mail with a way to sign out. It
// owns the workstation state for as long as it is shown, so every sign-in
// starts a fresh project.
#include <QCoroTask>
#include <QWidget>
#include <memory>

class QPushButton;
class QLabel;
class QComboBox;
class QToolButton;

namespace tonvik {

class BackendClient;
class NoticeBar;
class TonvikDAWState;
namespace timeline {
class TimelineCanvasWidget;
}

class WorkstationPlaceholder : public QWidget {
  Q_OBJECT
 public:
  explicit WorkstationPlaceholder(BackendClient* client, QWidget* parent = nullptr);
  ~WorkstationPlaceholder() override;
  TonvikDAWState& state() { return *state_; }
  QPushButton* signOutButton() const { return signOutButton_; }
  QLabel* emailLabel() const { return emailLabel_; }
  timeline::TimelineCanvasWidget* canvas() const { return canvas_; }
  QCoro::Task<void> signOut();

 private:
  void refresh();
  QCoro::Task<> setSynthLayer(bool on);

  BackendClient* client_;
  std::unique_ptr<TonvikDAWState> state_;
  QLabel* emailLabel_;
  QPushButton* signOutButton_;
  QPushButton* uploadButton_;
  QComboBox* stemSelector_;
  QToolButton* playButton_;
  QComboBox* dragModeSelector_;
  QToolButton* cutButton_;
  QToolButton* synthButton_;
  QToolButton* undoButton_;
  QToolButton* redoButton_;
  QToolButton* hideButton_;
  QToolButton* restoreButton_;
  QToolButton* newProjectButton_;
  QLabel* statusLabel_;
  timeline::TimelineCanvasWidget* canvas_;
  NoticeBar* notices_;
};

}  // namespace tonvik
