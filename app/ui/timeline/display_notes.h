#pragma once
// The drawing copy of a stem's notes. The canvas derives it from the note
// records at every rebuild; the painters, the hit test and the followers read
// it, and edits always go to the records themselves. Indices match the record
// list one to one.
#include <QColor>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/json.h"
#include "models/note_record.h"

namespace tonvik::timeline {

enum class NoteKind { pitched, drumHit, xrayLine };

struct DisplayNote {
  double startSec = 0.0;
  double endSec = 0.0;
  double actualMidi = 60.0;
  double semitoneShift = 0.0;
  double centsShift = 0.0;
  double timeRatio = 1.0;
  double vibratoScale = 1.0;
  double amplitude = 0.8;
  std::optional<double> xrayCents;
  int displayMidi = 60;  // round(actualMidi + semitoneShift + centsShift / 100)
  bool isMuted = false;
  bool isDeleted = false;
  NoteKind kind = NoteKind::pitched;
  // The note's "contour" (cent offsets) lives in DisplayNotes::contourCents
  // from contourBegin, contourCount values long; count 0 when absent or empty.
  int contourBegin = 0;
  int contourCount = 0;

  double effectivePitch() const { return actualMidi + semitoneShift + centsShift / 100.0; }
  double drawnEndSec() const { return startSec + (endSec - startSec) * timeRatio; }
  bool isEdited() const { return semitoneShift != 0.0 || centsShift != 0.0; }
  // Notes the roll, the keys and the hit test skip: deleted, or a pitch that rounds to 0.
  bool isHidden() const { return isDeleted || roundHalfAway(actualMidi) == 0; }
};

// The span of time whose notes carry their contours. Only X-Ray mode draws
// contours, and only for the notes on screen, while reading every contour of a
// long stem (a million values) costs more than drawing the frame; so the canvas
// reads them for a window around the view and again when the view leaves it.
struct ContourWindow {
  double fromSec = 0.0;
  double toSec = -1.0;  // empty

  static ContourWindow all();
  static ContourWindow none() { return {}; }
  bool isEmpty() const { return toSec < fromSec; }
  // A note spanning [startSec, endSec] (either order) has its contour read.
  bool takes(double startSec, double endSec) const;
  bool covers(double fromSec, double toSec) const;
};

struct DisplayNotes {
  std::vector<DisplayNote> notes;
  // Notes outside `contourWindow` have contourCount 0 whatever their records hold.
  std::vector<float> contourCents;
  ContourWindow contourWindow;
  // Notes arrive in time order, so the few that can sound at a moment are
  // found by search instead of a pass over the whole stem.
  bool sortedByStart = true;
  double longestSec = 0.0;  // the longest drawn span of any note

  // Indices [first, last) holding every note that may overlap [fromSec, toSec];
  // all of them when the list is out of order.
  std::pair<int, int> indicesAround(double fromSec, double toSec) const;
};
// Shared and immutable: a painter keeps the list it was built with, and
// "a different list" (for shouldRepaint) is a different pointer.
using DisplayNotesPtr = std::shared_ptr<const DisplayNotes>;

// One pass over the records; missing keys take the record defaults. A long
// list is read in jobs of `recordsPerJob` records shared with a helper thread
// (the result is the same either way).
DisplayNotesPtr buildDisplayNotes(const Json& rawNotes, const ContourWindow& contours = ContourWindow::all(),
                                  int recordsPerJob = 1024);

// The list buildDisplayNotes(rawNotes, contours) returns, made from `previous`
// (built from the same records before those at `changed` were edited in
// place): only the changed records are read again, and the contours of the
// window's notes that `previous` did not carry. A list whose length changed
// is read whole.
DisplayNotesPtr updateDisplayNotes(const DisplayNotes& previous, const Json& rawNotes, std::vector<std::size_t> changed,
                                   const ContourWindow& contours);

// The stem's continuous X-Ray line as [seconds, MIDI] points.
using ContourLinePtr = std::shared_ptr<const std::vector<ContourPoint>>;
ContourLinePtr buildContourLine(const Json& continuousXray);

enum class TuningClass { inTune, moderate, off };

// round((round(actual) + f + semitones + cents/100 − display_midi) × 100), f the
// X-Ray cents / 100 when measured, else the fraction of actual_midi.
int tuningDeviationCents(const DisplayNote& note);
TuningClass tuningClassOf(int deviationCents);
QColor tuningColor(TuningClass cls);
// Worst of two: off beats moderate beats in tune.
TuningClass worseTuning(TuningClass a, TuningClass b);

// Keys lit by the notes sounding at `timeSec` (or being dragged), each in the
// worst tuning class of the notes on it.
std::map<int, TuningClass> litKeys(const DisplayNotes& notes, double timeSec, std::optional<int> activeNoteIndex);

// C#, D#, F#, G# and A# of any octave.
bool isBlackKey(int midi);
// "C" … "B" and the octave midi ÷ 12 − 1: 60 → "C4", 54 → "F#3".
QString midiNoteName(int midi);
// "+12¢", "±0¢", "-10¢"
QString deviationLabel(int deviationCents);
// What a note's body reads: "* " when edited, the displayed name and the deviation ("* C#4 +12¢").
QString noteLabel(const DisplayNote& note);

}  // namespace tonvik::timeline
