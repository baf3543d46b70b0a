#pragma once
// The live pitch coach: captures the microphone from the moment it is created
// until it goes, analyses every whole frame and draws the pitch history as a
// trace over the piano grid, with the current key lit in its tuning colour and
// its name in the header. Nothing is recorded or kept.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "pedagogy/live_analyzer.h"
#include "pedagogy/live_canvas.h"
#include "ui/timeline/display_notes.h"

class QBoxLayout;
class QLabel;
class QToolButton;

namespace tonvik {
class NoticeBar;
namespace platform {
class MicrophoneRecorder;
struct RecordFailure;
}  // namespace platform
}  // namespace tonvik

namespace tonvik::pedagogy {

// Where the optional target melody comes from: the selected stem's notes (none
// or empty when there is nothing to sing against) and the song time the
// melody starts from when the singer switches it on.
struct TargetMelodySource {
  std::function<timeline::DisplayNotesPtr()> notes;
  std::function<double()> startSec;
};

class LivePedagogyView : public QWidget {
  Q_OBJECT
 public:
  // `exitAction` leaves live mode (the header's back button).
  explicit LivePedagogyView(std::function<void()> exitAction, TargetMelodySource targetMelody = {},
                            QWidget* parent = nullptr);
  ~LivePedagogyView() override;

  const PitchHistory& pitchHistory() const { return analyzer_.pitchHistory(); }
  std::size_t bufferedSamples() const { return analyzer_.bufferedSamples(); }
  LiveScrollingCanvas* canvas() const { return canvas_; }
  QToolButton* exitButton() const { return exitButton_; }
  QToolButton* targetMelodyButton() const { return targetMelodyButton_; }
  QLabel* targetLabel() const { return targetLabel_; }
  // The input being heard, as the system names it; empty without one.
  QLabel* deviceLabel() const { return deviceLabel_; }
  NoticeBar* notices() const { return notices_; }
  bool isCapturing() const { return capturing_; }
  // Stops capture for good (also on destruction).
  void stopCapture();
  // Feeds one chunk of 16-bit little-endian samples, as the recorder does.
  void processChunk(const QByteArray& pcm16le);

 private:
  void startLiveTracking();
  void reportNoMicrophone(const platform::RecordFailure& failure);
  void setTargetMelody(bool on);
  std::shared_ptr<const std::vector<TargetBar>> visibleTargets() const;
  void redraw();

  std::function<void()> exitAction_;
  TargetMelodySource targetSource_;
  LiveAnalyzer analyzer_;
  platform::MicrophoneRecorder* recorder_ = nullptr;
  bool capturing_ = false;
  long long framesAnalysed_ = 0;

  // While the target melody is on: its notes, the song time it started from
  // and the frame count at that moment.
  timeline::DisplayNotesPtr targetNotes_;
  double targetStartSec_ = 0.0;
  long long targetStartFrame_ = 0;

  QToolButton* exitButton_ = nullptr;
  QToolButton* targetMelodyButton_ = nullptr;
  QLabel* targetLabel_ = nullptr;
  QLabel* deviceLabel_ = nullptr;
  LiveScrollingCanvas* canvas_ = nullptr;
  NoticeBar* notices_ = nullptr;
};

// Puts the live view in place of a screen's body. Everything the body layout
// holds between `above` and `below` moves once into a container of its own;
// going live hides that container and creates the view in its place, leaving
// destroys the view (which stops capture) and shows the body again. The
// screen keeps driving its own widgets as before: they are only hidden.
class LiveModeSwitch : public QObject {
  Q_OBJECT
 public:
  LiveModeSwitch(QBoxLayout* body, QWidget* above, QWidget* below, std::function<void()> exitAction,
                 TargetMelodySource targetMelody, QWidget* screen);

  void setLive(bool on);
  LivePedagogyView* view() const { return view_; }

 private:
  QBoxLayout* body_;
  QWidget* workBody_;
  std::function<void()> exitAction_;
  TargetMelodySource targetMelody_;
  QPointer<LivePedagogyView> view_;
};

}  // namespace tonvik::pedagogy
