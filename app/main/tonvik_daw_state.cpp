#include "main/tonvik_daw_state.h"

#include "audio/audio_engine.h"
#include "core/clock.h"

#include <algorithm>

namespace tonvik {

TonvikDAWState::TonvikDAWState(QObject* parent)
    : TonvikDAWStateBase(parent),
      audio_(std::make_unique<DawAudioController>(*this)),
      api_(std::make_unique<DawApiService>(*this)),
      persistence_(std::make_unique<ProjectPersistence>(*this)),
      mixer_(std::make_unique<MixerOperations>(*this)) {}

TonvikDAWState::~TonvikDAWState() { dispose(); }

void TonvikDAWState::dispose() {
  if (isDisposed()) return;
  TonvikDAWStateBase::dispose();
  api_->cancelPoll();
  persistence_->dispose();
  // The workstation owns every sound and voice it created and gives them
  // back; the engine belongs to the process and serves the next workstation
  // (sign out, sign in again).
  if (audioEngine().isInitialised()) audio_->releaseAllSounds();
}

void TonvikDAWState::addImportedStem(const QString& name) {
  update([&] {
    const AudioChannel channel = AudioChannel::forImportedStem(name, channels, clock().nowEpochMs());
    channels.push_back(channel);
    targetStemsSelection.insert(channel.stemKey);
    selectedStem = channel.stemKey;
  });
}

void TonvikDAWState::restoreChannel(const QString& channelId) {
  auto it = std::find_if(hiddenChannels.begin(), hiddenChannels.end(),
                         [&](const AudioChannel& c) { return c.id == channelId; });
  if (it == hiddenChannels.end()) return;
  update([&] {
    const AudioChannel channel = *it;
    hiddenChannels.erase(it);
    channels.push_back(channel);
    targetStemsSelection.insert(channel.stemKey);
    generatedStems.insert(channel.stemKey);
  });
}

}  // namespace tonvik
