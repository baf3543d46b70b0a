#pragma once
// Readers of the note record: one JSON map per note, as the service sends it and
// the editors change it in place. Every reader supplies the default of a missing
// key, so a sparse or foreign record never fails.
#include <QString>
#include <cmath>
#include <vector>

#include "core/json.h"

namespace tonvik {

namespace note_keys {
inline constexpr const char* kStartTime = "start_time";
inline constexpr const char* kEndTime = "end_time";
inline constexpr const char* kActualMidi = "actual_midi";
inline constexpr const char* kSemitoneShift = "semitone_shift";
inline constexpr const char* kCentsShift = "cents_shift";
inline constexpr const char* kTimeRatio = "time_ratio";
inline constexpr const char* kVibratoScale = "vibrato_scale";
inline constexpr const char* kDriftScale = "drift_scale";
inline constexpr const char* kIsMuted = "isMuted";
inline constexpr const char* kIsDeleted = "isDeleted";
inline constexpr const char* kAmplitude = "amplitude";
inline constexpr const char* kContour = "contour";
inline constexpr const char* kXrayCents = "xray_cents";
inline constexpr const char* kForensics = "forensics";
inline constexpr const char* kType = "type";
inline constexpr const char* kDisplayMidi = "display_midi";
// 0..1, from the analysis: how clearly the note's pitch was heard. Absent on notes from before it was sent.
inline constexpr const char* kPitchConfidence = "pitch_confidence";
}  // namespace note_keys

// Rounds halves away from zero, as the displayed row and millisecond positions do.
inline long long roundHalfAway(double v) { return std::llround(v); }

class NoteView {
 public:
  explicit NoteView(const Json& note) : n_(note) {}

  double startTime() const { return json::number(n_, note_keys::kStartTime, 0.0); }
  double endTime() const { return json::number(n_, note_keys::kEndTime, startTime()); }
  double actualMidi() const { return json::number(n_, note_keys::kActualMidi, 60.0); }
  double semitoneShift() const { return json::number(n_, note_keys::kSemitoneShift, 0.0); }
  double centsShift() const { return json::number(n_, note_keys::kCentsShift, 0.0); }
  double timeRatio() const { return json::number(n_, note_keys::kTimeRatio, 1.0); }
  double vibratoScale() const { return json::number(n_, note_keys::kVibratoScale, 1.0); }
  double driftScale() const { return json::number(n_, note_keys::kDriftScale, 1.0); }
  bool isMuted() const { return json::flag(n_, note_keys::kIsMuted, false); }
  bool isDeleted() const { return json::flag(n_, note_keys::kIsDeleted, false); }
  double amplitude() const { return json::number(n_, note_keys::kAmplitude, 0.8); }
  double xrayCents() const;
  std::vector<double> contour() const;  // empty when absent
  bool hasContour() const;
  QString type() const { return json::text(n_, note_keys::kType); }
  bool isXrayLine() const { return type() == QLatin1String("xray_line"); }
  bool isDrumHit() const { return type() == QLatin1String("drum_hit"); }
  bool isAnalyzed() const;
  double tuningProbability() const;
  double pitchConfidence() const { return json::number(n_, note_keys::kPitchConfidence, 1.0); }

  // Drawn length after time stretch.
  double drawnDuration() const { return (endTime() - startTime()) * timeRatio(); }
  // actual_midi + semitone_shift + cents_shift / 100
  double effectivePitch() const { return actualMidi() + semitoneShift() + centsShift() / 100.0; }
  int displayMidi() const { return static_cast<int>(roundHalfAway(effectivePitch())); }

 private:
  const Json& n_;
};

// A copy of the note carrying "display_midi", for drawing only.
Json withDisplayMidi(const Json& note);

// One point of a stem's continuous pitch contour: [seconds, fractional MIDI].
struct ContourPoint {
  double timeSec = 0.0;
  double midi = 60.0;

  static ContourPoint fromJson(const Json& pair);  // missing elements: 0.0 and 60.0
  Json toJson() const { return Json::array({timeSec, midi}); }
  bool operator==(const ContourPoint&) const = default;
};

// A gap of more than this between neighbouring contour points breaks the drawn line.
inline constexpr double kContourGapSec = 0.05;

struct Marker {
  QString id;
  double timeSec = 0.0;
  QString label;

  struct Changes {
    std::optional<QString> id;
    std::optional<double> timeSec;
    std::optional<QString> label;
  };
  Marker copyWith(const Changes& c) const;
  Json toJson() const;
  static Marker fromJson(const Json& map);
  static Marker fromMap(const Json& map) { return fromJson(map); }
  static QString idForEpochMs(std::int64_t epochMs) { return QStringLiteral("mk_") + QString::number(epochMs); }
  bool operator==(const Marker&) const = default;
};

struct TempoRecord {
  double timeSec = 0.0;
  double bpm = 120.0;
  double timeSig = 4.0;  // beats per bar

  Json toJson() const;
  static TempoRecord fromJson(const Json& map);
  static TempoRecord fromMap(const Json& map) { return fromJson(map); }
  bool operator==(const TempoRecord&) const = default;
};

struct CutRegion {
  double startSec = 0.0;
  double endSec = 0.0;

  bool contains(double tSec) const { return tSec >= startSec && tSec <= endSec; }
  Json toJson() const;
  static CutRegion fromJson(const Json& map);
  static CutRegion fromMap(const Json& map) { return fromJson(map); }
  bool operator==(const CutRegion&) const = default;
};

}  // namespace tonvik
