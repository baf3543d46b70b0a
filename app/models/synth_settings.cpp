/*
 * Gives each waveform its English display name; a value outside the enumerators yields a null
 * QString.
 */
#include "models/synth_settings.h"

namespace tonvik {

QString waveformLabel(Waveform w) {
  switch (w) {
    case Waveform::sine: return QStringLiteral("Sine");
    case Waveform::square: return QStringLiteral("Square");
    case Waveform::triangle: return QStringLiteral("Triangle");
    case Waveform::saw: return QStringLiteral("Saw");
  }
  return {};
}

}  // namespace tonvik
