/*
 * Supplies the longer note readers and the JSON conversions of contour points, markers, tempo
 * records and cut regions. NoteView reads through a reference on every call, so the note must
 * outlive the view and edits to it show at once.
 */
#include "models/note_record.h"

namespace tonvik {

double NoteView::xrayCents() const {
  const double midi = actualMidi();
  // The fallback is the distance to the nearest semitone, before any user shift: 60.3 gives about
  // 30 cents, and 60.5 rounds up to 61 and gives -50.
  return json::number(n_, note_keys::kXrayCents, (midi - static_cast<double>(roundHalfAway(midi))) * 100.0);
}

bool NoteView::hasContour() const {
  if (!n_.is_object()) return false;
  auto it = n_.find(note_keys::kContour);
  // An empty list counts as a contour here, whereas contour() returns an empty vector both for
  // that and for none.
  return it != n_.end() && it->is_array();
}

std::vector<double> NoteView::contour() const {
  std::vector<double> out;
  if (!hasContour()) return out;
  const Json& c = n_.at(note_keys::kContour);
  out.reserve(c.size());
  for (const auto& v : c) out.push_back(json::asNumber(v, 0.0));
  return out;
}

bool NoteView::isAnalyzed() const {
  if (!n_.is_object()) return false;
  auto it = n_.find(note_keys::kForensics);
  return it != n_.end() && json::flag(*it, "is_analyzed", false);
}

double NoteView::tuningProbability() const {
  if (!n_.is_object()) return 0.0;
  auto it = n_.find(note_keys::kForensics);
  return it == n_.end() ? 0.0 : json::number(*it, "tuning_probability", 0.0);
}

Json withDisplayMidi(const Json& note) {
  // Anything but an object is replaced by an empty one, because setting a key on a list or a
  // number would throw.
  Json copy = note.is_object() ? note : Json::object();
  copy[note_keys::kDisplayMidi] = NoteView(note).displayMidi();
  return copy;
}

ContourPoint ContourPoint::fromJson(const Json& pair) {
  ContourPoint p;
  if (pair.is_array()) {
    // Each element is checked separately: [1.5] gives 1.5 seconds at MIDI 60, and elements after
    // the second are ignored.
    if (pair.size() > 0) p.timeSec = json::asNumber(pair[0], 0.0);
    if (pair.size() > 1) p.midi = json::asNumber(pair[1], 60.0);
  }
  return p;
}

Marker Marker::copyWith(const Changes& c) const {
  Marker m = *this;
  if (c.id) m.id = *c.id;
  if (c.timeSec) m.timeSec = *c.timeSec;
  if (c.label) m.label = *c.label;
  return m;
}

Json Marker::toJson() const {
  Json j = Json::object();
  j["id"] = toStd(id);
  j["time"] = timeSec;
  j["label"] = toStd(label);
  return j;
}

Marker Marker::fromJson(const Json& map) {
  Marker m;
  m.id = json::text(map, "id");
  m.timeSec = json::number(map, "time", 0.0);
  m.label = json::text(map, "label");
  return m;
}

Json TempoRecord::toJson() const {
  Json j = Json::object();
  j["time"] = timeSec;
  j["bpm"] = bpm;
  j["time_sig"] = timeSig;
  return j;
}

TempoRecord TempoRecord::fromJson(const Json& map) {
  TempoRecord t;
  t.timeSec = json::number(map, "time", 0.0);
  // A record without tempo or meter reads as 120 bpm with four beats per bar, matching the member
  // defaults.
  t.bpm = json::number(map, "bpm", 120.0);
  t.timeSig = json::number(map, "time_sig", 4.0);
  return t;
}

Json CutRegion::toJson() const {
  Json j = Json::object();
  j["start"] = startSec;
  j["end"] = endSec;
  return j;
}

CutRegion CutRegion::fromJson(const Json& map) {
  CutRegion r;
  r.startSec = json::number(map, "start", 0.0);
  r.endSec = json::number(map, "end", 0.0);
  return r;
}

}  // namespace tonvik
