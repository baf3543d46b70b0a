#pragma once
// The timeline's painters: plain values made anew at every rebuild of their
// owner, drawing into a rectangle of the given size at the painter's origin.
// They never change the workstation. `shouldRepaint` tells an owner with a
// cached picture whether the new painter would draw something else.
#include <QPainter>
#include <QRegion>
#include <QSize>
#include <optional>
#include <vector>

#include "models/note_record.h"
#include "ui/timeline/display_notes.h"

namespace tonvik::timeline {

struct XrayRuns;  // the X-Ray line's strokes of one paint (roll_painter.cpp)

// The roll: semitone grid, bar lines, the continuous X-Ray line, cut regions
// and the notes. Coordinates are content coordinates (x = seconds × zoomX,
// row top = (maxMidi − pitch) × zoomY); the owner translates the painter so
// that only [scrollOffset − margin, scrollOffset + viewportWidth + margin]
// needs drawing, and the painter culls everything outside that window.
struct AdvancedPianoRollPainter {
  DisplayNotesPtr notes;
  ContourLinePtr continuousXray;
  double scrollOffset = 0.0;   // px, horizontal offset at build time
  double viewportWidth = 0.0;  // px, the visible width the culling window spans
  double zoomX = 50.0;
  double zoomY = 8.0;
  int minMidi = 36;
  int maxMidi = 84;
  bool isXrayMode = false;
  bool isDrums = false;
  std::optional<int> activeNoteIndex;
  int dragStartSemitoneShift = 0;
  bool isDualContourActive = false;
  std::vector<CutRegion> selectedCutRegions;
  std::optional<double> cutDragStartX;
  std::optional<double> cutDragCurrentX;
  std::vector<double> barLines;
  // From this many device pixels to paint, the frame is painted in column
  // bands on two threads (the picture is the same either way).
  long long twoBandMinDevicePixels = 1LL << 18;

  // `size` is the content size (W × H). The painter draws only inside the
  // culling window and the painter's clip. Returns the number of column bands
  // painted (1: in one pass on the calling thread).
  int paint(QPainter& painter, QSize size) const;
  bool shouldRepaint(const AdvancedPianoRollPainter& old) const;

 private:
  void paintWindow(QPainter& painter, QSize size, const XrayRuns& xray) const;
};

// The key column beside the roll, with the keys of the sounding notes lit in
// their tuning colours (worst class wins on a shared key).
struct PianoKeysPainter {
  int minMidi = 36;
  int maxMidi = 84;
  double zoomY = 8.0;
  bool isDrums = false;
  double playheadTime = 0.0;
  DisplayNotesPtr notes;
  std::optional<int> activeNoteIndex;

  void paint(QPainter& painter, QSize size) const;
  bool shouldRepaint(const PianoKeysPainter& old) const;
};

// The key column as its widget shows it, `size` wide and high: the keys
// scrolled up by offsetPx over the roll's background and a 2-px black edge on
// the right, painted within `region` (logical pixels) one rectangle at a time,
// so that a few rows far apart cost only themselves.
void paintKeyColumn(QPainter& painter, const PianoKeysPainter& keys, double offsetPx, QSize size,
                    const QRegion& region);
// The rows of that column whose keys are lit differently in `after` than in
// `before`, with a margin: all a playhead step has to repaint there.
QRegion changedKeyRows(const std::map<int, TuningClass>& before, const std::map<int, TuningClass>& after,
                       const PianoKeysPainter& keys, double offsetPx, int width);

// Time ticks and bar markers along the bottom of the ruler.
struct RulerGridPainter {
  double zoomX = 50.0;
  double songDuration = 30.0;
  std::shared_ptr<const std::vector<double>> barLines;
  std::shared_ptr<const std::vector<TempoRecord>> tempoMap;

  void paint(QPainter& painter, QSize size) const;
  bool shouldRepaint(const RulerGridPainter& old) const;
};

// Two aligned takes over the roll: the regions where they match, then each
// take's continuous contour (A cyan, B pink). Content coordinates like the
// roll; points outside the view ± 100 px lift the pen.
struct DualXRayContourPainter {
  ContourLinePtr dualContourA;
  ContourLinePtr dualContourB;
  std::shared_ptr<const std::vector<std::pair<double, double>>> identicalRegions;  // [start, end] seconds
  double scrollOffset = 0.0;
  double viewportWidth = 0.0;
  double zoomX = 50.0;
  double zoomY = 8.0;
  int maxMidi = 84;

  void paint(QPainter& painter, QSize size) const;
  bool shouldRepaint(const DualXRayContourPainter& old) const;
};
// The match list of an alignment as [start, end] pairs; records without
// numbers take 0.
std::shared_ptr<const std::vector<std::pair<double, double>>> buildMatchRegions(const Json& identicalRegions);

// Shades the song outside the mix start and mix end trims.
struct GlobalTrimPainter {
  double trimStart = 0.0;
  double trimEnd = 9999.0;
  double zoomX = 50.0;

  void paint(QPainter& painter, QSize size) const;
  bool shouldRepaint(const GlobalTrimPainter& old) const;
};

// The texts the strips print, for the painters and their tests.
// Drum-kit row names of the key column ("KICK", "SNARE", …); empty for other rows.
QString drumRowLabel(int midi);
// Seconds between ruler ticks at `zoomX` px per second: 1, 5 or 10.
double rulerTickStep(double zoomX);
// "MM:SS" of the whole second nearest to `seconds` ("01:05").
QString rulerTimeLabel(double seconds);
// "B{k} [{beats}/4] {bpm}" for the k-th bar (from 1) at `barTime`, read from the
// tempo entry at exactly that time, else 4 beats at 120.0. The analysis counts
// quarter-note beats, so a bar of four reads 4/4.
QString barMarkerLabel(int k, double barTime, const std::vector<TempoRecord>* tempoMap);

}  // namespace tonvik::timeline
