#include "main/tonvik_daw_state.h"

#include "audio/audio_engine.h"

namespace tonvik {

TonvikDAWState::TonvikDAWState(QObject* parent)
    : TonvikDAWStateBase(parent),
      audio_(std::make_unique<DawAudioController>(*this)),
      api_(std::make_unique<DawApiService>(*this)) {}

TonvikDAWState::~TonvikDAWState() { dispose(); }

void TonvikDAWState::dispose() {
  if (isDisposed()) return;
  TonvikDAWStateBase::dispose();
  // The workstation owns every sound and voice; its end is the engine's end.
  stemSources.clear();
  stemHandles.clear();
  originalMixSource.reset();
  originalMixHandle.reset();
  synthSource.reset();
  synthHandle.reset();
  shutdownAudioEngine();
}

void TonvikDAWState::jumpToTimelinePosition(double timeSec) {
  update([&] { playheadPosition = timeSec; });
  audio().seekAllPlayers(timeSec);
}

}  // namespace tonvik
