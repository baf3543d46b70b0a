#include "main/tonvik_daw_state.h"

namespace tonvik {

TonvikDAWState::TonvikDAWState(QObject* parent)
    : TonvikDAWStateBase(parent),
      audio_(std::make_unique<DawAudioController>(*this)),
      api_(std::make_unique<DawApiService>(*this)) {}

TonvikDAWState::~TonvikDAWState() { dispose(); }

void TonvikDAWState::dispose() {
  if (isDisposed()) return;
  TonvikDAWStateBase::dispose();
}

}  // namespace tonvik
