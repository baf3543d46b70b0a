#pragma once
// The workstation state with its two operation groups. One exists while the
// workstation screen is shown; screens, dialogs and painters get a reference.
#include <QCoroTask>
#include <functional>
#include <memory>

#include "daw/daw_api_service.h"
#include "daw/daw_audio_controller.h"
#include "main/tonvik_daw_state_base.h"

namespace tonvik {

class TonvikDAWState : public TonvikDAWStateBase {
  Q_OBJECT
 public:
  explicit TonvikDAWState(QObject* parent = nullptr);
  ~TonvikDAWState() override;

  DawAudioController& audio() { return *audio_; }
  DawApiService& api() { return *api_; }

  void dispose() override;

  // Appends the channel of an imported or single-stem upload ("vocals2",
  // "Vocals 2" for the second of a type) and selects it.
  void addImportedStem(const QString& name);
  // Moves a hidden channel back to the visible ones.
  void restoreChannel(const QString& channelId);

  // Moves the playhead and every voice to a time (seconds).
  void jumpToTimelinePosition(double timeSec);

  // The synthesizer renders its layer through this when present.
  std::function<QCoro::Task<>()> loadSynthSource;

 private:
  std::unique_ptr<DawAudioController> audio_;
  std::unique_ptr<DawApiService> api_;
};

}  // namespace tonvik
