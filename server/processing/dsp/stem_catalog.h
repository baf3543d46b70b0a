#pragma once
// What the service knows about each stem key: which family of separation
// mask produces it and how its notes are extracted.
#include <optional>
#include <string>
#include <string_view>

namespace tonvik::dsp {

enum class StemFamily {
  Percussive,  // drums, the drum pieces, orchestral percussion
  Centre,      // lead voice taken from the centre of the stereo image
  Bass,        // low band of the harmonic part
  Residual,    // what is left of the harmonic part, split by instrument range
  Derived,     // "instrumental": the mix minus the centre voice
};

struct StemInfo {
  StemFamily family;
  bool hasPitchedNotes;  // false: drum hits instead of pitched notes
  double minPitchHz;     // pitch-tracker search range for pitched stems
  double maxPitchHz;
  double lowBandHz;  // band where a residual or drum-piece stem lives
  double highBandHz;
  int drumMidi;  // General MIDI note of drum hits
};

// "vocals2" -> "vocals": imported stems carry a counter after their type.
std::string stemBaseType(std::string_view stemKey);

// Known base types only; nullopt for anything else.
std::optional<StemInfo> lookupStem(std::string_view stemKey);

bool isDrumPiece(std::string_view baseType);

}  // namespace tonvik::dsp
