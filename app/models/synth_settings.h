/*
 * Holds the waveform, envelope and contour switch as plain values. A change goes through copyWith,
 * which takes a struct of optionals and returns a new object, leaving the original untouched.
 */
#pragma once
// Settings of the note synthesizer; they live for the session only.
#include <QString>
#include <optional>

namespace tonvik {

enum class Waveform { sine, square, triangle, saw };

QString waveformLabel(Waveform w);  // "Sine", "Square", "Triangle", "Saw"

struct ADSR {
  double attack = 0.01;   // seconds
  double decay = 0.05;    // seconds
  double sustain = 0.8;   // level 0..1
  double release = 0.15;  // seconds

  struct Changes {
    std::optional<double> attack, decay, sustain, release;
  };
  ADSR copyWith(const Changes& c) const {
    // An empty optional keeps the current value, while an explicit 0.0 replaces it. The
    // initialisers are positional and must follow the member order.
    return ADSR{c.attack.value_or(attack), c.decay.value_or(decay), c.sustain.value_or(sustain),
                c.release.value_or(release)};
  }
  bool operator==(const ADSR&) const = default;
};

struct SynthSettings {
  Waveform waveform = Waveform::saw;
  ADSR adsr;
  bool useXrayContour = true;

  struct Changes {
    std::optional<Waveform> waveform;
    // Replaces the whole envelope; to alter one stage, pass the result of ADSR::copyWith.
    std::optional<ADSR> adsr;
    std::optional<bool> useXrayContour;
  };
  SynthSettings copyWith(const Changes& c) const {
    return SynthSettings{c.waveform.value_or(waveform), c.adsr.value_or(adsr),
                         c.useXrayContour.value_or(useXrayContour)};
  }
  bool operator==(const SynthSettings&) const = default;
};

}  // namespace tonvik
