/*
 * Turns a stem's notes into figures and writes these out as a Markdown dossier, a PDF dossier or
 * an SVG pitch graph. dossierFigures runs first: it filters the JSON notes, measures contours,
 * marks doubtful and flagged notes, sorts by start time and averages. The writers read the
 * resulting DossierFigures without changing it, so a rule about which notes count belongs there
 * and not in a writer. Both dossiers take their summary rows and note rows from the same helpers,
 * which keeps their wording alike. The PDF plot and the SVG share rangeOf and timeTickSec but each
 * does its own drawing.
 */
#include "service/forensic_documents.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "dsp/stem_analysis.h"

namespace tonvik::processing {

using nlohmann::json;

namespace {

// The X-Ray contour has one point every 10 ms.
constexpr double kContourSpacingSec = 0.01;
// About one vibrato period: what the average over it keeps is the drift, what it removes the vibrato.
constexpr std::size_t kSmoothPoints = 18;

// Unlike json::value, which throws when the key holds another type, a null or a string here gives
// the fallback too. The object must be a JSON object.
double numberOr(const json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// The buffer bounds the result: text beyond 63 characters is cut, not overrun.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A negative value brings its own minus from fixed, so only the plus is added; zero stays bare.
std::string signedFixed(double value, int decimals) { return (value > 0 ? "+" : "") + fixed(value, decimals); }

// Rounds to the nearest semitone first, so 61.6 becomes 62 and reads "D4"; 69 gives index 9 and
// octave 69 / 12 - 1 = 4, "A4".
std::string noteName(double midi) {
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  const long m = std::lround(midi);
  // C++ remainders take the sign of the dividend; adding 12 and reducing again keeps the index
  // within 0..11 for a negative pitch.
  return std::string(names[((m % 12) + 12) % 12]) + std::to_string(m / 12 - 1);
}

// Minutes, then seconds padded to two digits: 65.2 gives 1 minute and 5.2 seconds, which is below
// 10 and so reads "1:05.20".
std::string timeText(double sec) {
  const int minutes = static_cast<int>(sec / 60.0);
  return std::to_string(minutes) + ":" + (sec - minutes * 60.0 < 10.0 ? "0" : "") + fixed(sec - minutes * 60.0, 2);
}

// Splits the contour into a moving average and the wobble around it. The average gives the drift;
// the wobble's size and sign changes give the vibrato's extent and rate.
void measureContour(NoteFigures& note) {
  const auto& c = note.contourCents;
  // Below nine points (90 ms) there is too little to average. The three optionals stay empty,
  // which noteRow prints as "-" and meanOf passes over.
  if (c.size() < kSmoothPoints / 2) return;
  std::vector<double> smooth(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    // The window reaches nine points to each side, 19 in the middle of a note, and shrinks at the
    // ends. Dividing by to - from keeps the average right there.
    const std::size_t from = i >= kSmoothPoints / 2 ? i - kSmoothPoints / 2 : 0;
    const std::size_t to = std::min(c.size(), i + kSmoothPoints / 2 + 1);
    double sum = 0.0;
    for (std::size_t j = from; j < to; ++j) sum += c[j];
    smooth[i] = sum / static_cast<double>(to - from);
  }
  // At least nine points are present here, so a third is three or more. The loop walks the first
  // third forwards and the last third backwards in one pass.
  const std::size_t third = std::max<std::size_t>(1, c.size() / 3);
  double early = 0.0, late = 0.0;
  for (std::size_t i = 0; i < third; ++i) {
    early += smooth[i];
    late += smooth[c.size() - 1 - i];
  }
  // This is the difference of two averages, not of the end points, so it is smaller than the full
  // change: over 90 points a steady rise of 30 cents reads as about 20.
  note.driftCents = (late - early) / static_cast<double>(third);
  // Near the note's edges the average is taken over less than a period and
  // does not remove the vibrato: only the middle is read when there is one.
  const std::size_t edge = c.size() > 2 * kSmoothPoints ? kSmoothPoints / 2 : 0;
  double squares = 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = edge; i < c.size() - edge; ++i) {
    const double wobble = c[i] - smooth[i];
    squares += wobble * wobble;
    // Counts sign changes of the wobble. The first point read has no predecessor inside the read
    // part, hence i > edge.
    if (i > edge && (wobble > 0.0) != (c[i - 1] - smooth[i - 1] > 0.0)) ++crossings;
  }
  // The number of points read in the loop above, above zero in both cases: edge is nonzero only
  // when more than 36 points exist, which leaves at least 19.
  const auto read = static_cast<double>(c.size() - 2 * edge);
  // A sine's amplitude is its deviation times the square root of two.
  note.vibratoCents = std::sqrt(2.0 * squares / read);
  // Two crossings make one period. For 100 points, edge is 9 and 82 points or 0.82 s are read;
  // nine crossings then give 4.5 / 0.82, about 5.5 Hz.
  note.vibratoRateHz = static_cast<double>(crossings) / 2.0 / (read * kContourSpacingSec);
}

// Averages one optional figure, picked by a member pointer, over the notes that are not doubtful
// and have it. Notes without a contour do not pull the mean towards zero, and with no value at all
// the result is empty instead of a division by zero.
std::optional<double> meanOf(const std::vector<NoteFigures>& notes, std::optional<double> NoteFigures::*field,
                             bool absolute = false) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& n : notes)
    if (!n.doubtful && n.*field) {
      sum += absolute ? std::abs(*(n.*field)) : *(n.*field);
      ++count;
    }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

// With 40 notes of which 38 are confident this reads "38 of 40 notes (2 detection doubts left
// out)"; without doubts the bracket is dropped.
std::string basedOnText(const DossierFigures& f) {
  const std::size_t doubts = f.notes.size() - f.confidentCount;
  return std::to_string(f.confidentCount) + " of " + std::to_string(f.notes.size()) + " notes" +
         (doubts == 0 ? std::string()
                      : " (" + std::to_string(doubts) + (doubts == 1 ? " detection doubt" : " detection doubts") +
                            " left out)");
}

// Label and value pairs in display order, free of markup, so that each writer can add its own.
struct Summary {
  std::vector<std::pair<std::string, std::string>> rows;
};

// Stops early when the figures behind the next rows do not exist: after the count when there are
// no notes, after "Based on" when every note is doubtful. Otherwise zero means would read as
// perfect intonation.
Summary summaryOf(const DossierFigures& f) {
  Summary s;
  s.rows.emplace_back("File", f.fileName.empty() ? "(unnamed)" : f.fileName);
  s.rows.emplace_back("Stem", f.stem);
  s.rows.emplace_back("Duration", timeText(f.durationSec));
  s.rows.emplace_back("Notes analysed", std::to_string(f.notes.size()));
  if (f.notes.empty()) return s;
  s.rows.emplace_back("Based on", basedOnText(f));
  if (f.confidentCount == 0) return s;
  s.rows.emplace_back("Mean absolute deviation", fixed(f.meanAbsCents, 1) + " cents");
  // The word follows the signed mean, so errors in both directions can cancel: +20 and -20 read as
  // centred while the mean absolute deviation is 20. Less than 3 cents either way counts as
  // centred.
  s.rows.emplace_back("Tendency", signedFixed(f.meanCents, 1) + " cents (" +
                                      (std::abs(f.meanCents) < 3.0 ? "centred"
                                       : f.meanCents > 0           ? "sharp"
                                                                   : "flat") +
                                      ")");
  s.rows.emplace_back("Spread (standard deviation)", fixed(f.spreadCents, 1) + " cents");
  s.rows.emplace_back("Within 10 / 25 / 50 cents", fixed(100 * f.within10, 0) + "% / " + fixed(100 * f.within25, 0) +
                                                       "% / " + fixed(100 * f.within50, 0) + "%");
  s.rows.emplace_back("Flagged notes (over " + fixed(kFlagCents, 0) + " cents)", std::to_string(f.flaggedCount));
  // measureContour sets extent and rate together, so testing the extent is enough to decide
  // whether the row has figures.
  s.rows.emplace_back("Vibrato (mean extent, rate)", f.meanVibratoCents
                                                         ? fixed(*f.meanVibratoCents, 1) + " cents at " +
                                                               fixed(f.meanVibratoRateHz.value_or(0.0), 1) + " Hz"
                                                         : "no contours sent");
  s.rows.emplace_back("Drift (mean across a note)",
                      f.meanAbsDriftCents ? fixed(*f.meanAbsDriftCents, 1) + " cents" : "no contours sent");
  return s;
}

// The index is the position in the sorted list, counted from zero and printed from one, so a note
// keeps its number in every list. The separator makes the row a table row in Markdown or spaced
// columns in the PDF.
std::string noteRow(std::size_t index, const NoteFigures& n, const char* separator) {
  std::string row =
      std::to_string(index + 1) + separator + timeText(n.startSec) + separator + noteName(n.midi) + separator +
      signedFixed(n.cents, 1) + separator + (n.driftCents ? signedFixed(*n.driftCents, 1) : std::string("-")) +
      separator +
      (n.vibratoCents ? fixed(*n.vibratoCents, 1) + " c / " + fixed(n.vibratoRateHz.value_or(0), 1) + " Hz"
                      : std::string("-"));
  // The doubt goes last behind one more separator; dossierMarkdown relies on that position when it
  // moves the text into the vibrato cell.
  if (n.doubtful) row += separator + std::string("detection doubt");
  return row;
}

// ---- PDF

constexpr double kPageWidthPt = 595.0, kPageHeightPt = 842.0, kMarginPt = 50.0;

// Lays blocks out from top to bottom on A4 pages and collects the PDF bytes in memory. y_ is the
// top of the next block; text moves it on by itself, while code that draws through context() must
// reserve room first and advance y() afterwards. finish() ends the writer's use: it gives up the
// context and the surface, so nothing may be drawn after it.
class PdfWriter {
 public:
  PdfWriter() {
    // Cairo keeps the address of bytes_ and appends to it whenever it emits output, so the string
    // has to stay in place as long as the surface lives.
    surface_ = cairo_pdf_surface_create_for_stream(&PdfWriter::append, &bytes_, kPageWidthPt, kPageHeightPt);
    cr_ = cairo_create(surface_);
    y_ = kMarginPt;
  }
  // Covers a writer dropped before finish(), which sets both pointers to null once it has released
  // them. The surface goes while bytes_ still exists, as destroying it may write output.
  ~PdfWriter() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }
  // A copy would release the same cairo objects twice and leave the surface writing into the other
  // object's string. Declaring these also rules out an implicit move.
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // One paragraph in `font` (a pango description), wrapped to the text width.
  void text(const std::string& content, const char* font, double gapAfterPt = 4.0, double indentPt = 0.0) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    // Pango measures in units of 1/PANGO_SCALE point, so widths are multiplied on the way in and
    // heights divided on the way out. The indent is taken off the width to keep the right margin
    // fixed.
    pango_layout_set_width(layout, static_cast<int>((kPageWidthPt - 2 * kMarginPt - indentPt) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, content.c_str(), -1);
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    const double heightPt = static_cast<double>(height) / PANGO_SCALE;
    // Must come after measuring and before cairo_move_to, because it may start a page and reset
    // y_. The paragraph moves as a whole and is not split.
    ensureRoom(heightPt);
    cairo_set_source_rgb(cr_, 0.1, 0.1, 0.12);
    cairo_move_to(cr_, kMarginPt + indentPt, y_);
    pango_cairo_show_layout(cr_, layout);
    y_ += heightPt + gapAfterPt;
    pango_font_description_free(description);
    g_object_unref(layout);
  }

  // The lower limit is 842 - 50 = 792 points: a block of 100 fits at y 692 but at 700 starts a new
  // page. Call it before drawing, since what is already drawn stays on the old page.
  void ensureRoom(double heightPt) {
    if (y_ + heightPt <= kPageHeightPt - kMarginPt) return;
    cairo_show_page(cr_);
    y_ = kMarginPt;
  }

  cairo_t* context() { return cr_; }
  double& y() { return y_; }

  // The order matters: the context is released first, finishing the surface writes the rest of the
  // PDF into bytes_, and the status is read after that and before the surface is destroyed. An
  // error at any earlier step sticks to the surface and shows up here.
  server::Result<std::string> finish() {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const cairo_status_t status = cairo_surface_status(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (status != CAIRO_STATUS_SUCCESS) return server::Error{std::string("cairo: ") + cairo_status_to_string(status)};
    return std::move(bytes_);
  }

 private:
  // Cairo's write callback, static because a C function pointer carries no object; the closure is
  // the address of bytes_. Output arrives in pieces, so each is appended.
  static cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  }
  std::string bytes_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  double y_ = 0.0;
};

// The part of time and pitch a plot shows. Plots divide by both spans, which rangeOf keeps above
// zero.
struct PlotRange {
  double startSec, endSec, lowMidi, highMidi;
};

// Seconds between time labels: a power of ten that gives two to twenty labels, at least half a second.
double timeTickSec(double spanSec) {
  // For 180 s, log10(90) is about 1.95, floored to 1, so labels stand 10 s apart. For 1.5 s the
  // power would be 0.1 and is raised to 0.5. The inner limit keeps the logarithm away from zero.
  return std::max(0.5, std::pow(10.0, std::floor(std::log10(std::max(0.1, spanSec) / 2.0))));
}

// One line of small text with its left edge (or, alignRight, its right edge) at x and its top at y.
void plotLabel(cairo_t* cr, const std::string& text, double x, double y, bool alignRight = false) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string("Sans 6.5");
  pango_layout_set_font_description(layout, description);
  pango_layout_set_text(layout, text.c_str(), -1);
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.35);
  cairo_move_to(cr, alignRight ? x - static_cast<double>(width) / PANGO_SCALE : x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(description);
  g_object_unref(layout);
}

// Fits the pitch axis to the notes that overlap the given time, so notes elsewhere in the song do
// not flatten the picture.
PlotRange rangeOf(const std::vector<NoteFigures>& notes, double startSec, double endSec) {
  // The end lies at least 0.1 s after the start, and the pitch limits start crossed over so that
  // the first overlapping note sets both.
  PlotRange r{startSec, std::max(endSec, startSec + 0.1), 1e9, -1e9};
  for (const auto& n : notes) {
    if (n.endSec < startSec || n.startSec > endSec) continue;
    r.lowMidi = std::min(r.lowMidi, n.midi);
    r.highMidi = std::max(r.highMidi, n.midi);
  }
  // Still crossed means no note overlaps; middle C then gives an axis from 58 to 62.
  if (r.lowMidi > r.highMidi) r.lowMidi = r.highMidi = 60.0;
  // Whole semitones with two spare on each side: notes from 60.3 to 64.7 give 58 to 67. The span
  // is at least four semitones even for a single pitch.
  r.lowMidi = std::floor(r.lowMidi) - 2.0;
  r.highMidi = std::ceil(r.highMidi) + 2.0;
  return r;
}

// The notes as bars at their pitch, each with its contour, flagged ones in red; note names on the left, seconds
// below (kPlotAxisBelowPt under the plot).
constexpr double kPlotAxisBelowPt = 20.0;
// Draws at absolute positions and neither checks for room nor moves the writer's y, so the caller
// does both. The axis labels lie outside the given rectangle, to its left and below.
void drawPitchPlot(cairo_t* cr, const std::vector<NoteFigures>& notes, const PlotRange& range, double x, double y,
                   double width, double height) {
  const auto px = [&](double t) { return x + (t - range.startSec) / (range.endSec - range.startSec) * width; };
  // Cairo's y grows downwards, so the pitch offset is subtracted from the bottom edge.
  const auto py = [&](double midi) {
    return y + height - (midi - range.lowMidi) / (range.highMidi - range.lowMidi) * height;
  };
  cairo_set_line_width(cr, 0.3);
  for (double m = range.lowMidi; m <= range.highMidi; m += 1.0) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.88);
    cairo_move_to(cr, x, py(m));
    cairo_line_to(cr, x + width, py(m));
    cairo_stroke(cr);
  }
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.35);
  cairo_rectangle(cr, x, y, width, height);
  cairo_stroke(cr);
  // Axes: a note name on every semitone line while they fit, else on every few; seconds at round steps.
  const int rows = static_cast<int>(range.highMidi - range.lowMidi);
  // Rows divided by 20, rounded up: 20 rows label every line, 45 rows give 64 / 20 = 3 and label
  // every third.
  const int every = std::max(1, (rows + 19) / 20);
  for (int k = 0; k <= rows; k += every)
    plotLabel(cr, noteName(range.lowMidi + k), x - 3.0, py(range.lowMidi + k) - 4.5, true);
  plotLabel(cr, "Pitch", x - 3.0, y - 15.0, true);
  const double tickSec = timeTickSec(range.endSec - range.startSec);
  // Starts at the first multiple of the step inside the range. The small tolerance keeps the last
  // label when repeated adding lands just above the end.
  for (double t = std::ceil(range.startSec / tickSec) * tickSec; t <= range.endSec + 1e-9; t += tickSec) {
    cairo_move_to(cr, px(t), y + height);
    cairo_line_to(cr, px(t), y + height + 2.5);
    cairo_stroke(cr);
    plotLabel(cr, fixed(t, tickSec < 1.0 ? 1 : 0), px(t) - 3.0, y + height + 3.0);
  }
  plotLabel(cr, "Time (s)", x + width, y + height + 11.0, true);
  for (const auto& n : notes) {
    if (n.endSec < range.startSec || n.startSec > range.endSec) continue;
    const double semitone = std::round(n.midi);
    if (n.doubtful)
      cairo_set_source_rgba(cr, 0.55, 0.55, 0.58, 0.35);
    else if (n.flagged)
      cairo_set_source_rgba(cr, 0.85, 0.2, 0.2, 0.35);
    else
      cairo_set_source_rgba(cr, 0.1, 0.6, 0.7, 0.35);
    // The bar spans 0.8 of a semitone around the rounded pitch, which leaves a gap between
    // neighbours; the higher pitch gives its top edge. The minimum width keeps very short notes
    // visible.
    cairo_rectangle(cr, px(n.startSec), py(semitone + 0.4), std::max(0.5, px(n.endSec) - px(n.startSec)),
                    py(semitone - 0.4) - py(semitone + 0.4));
    cairo_fill(cr);
    cairo_set_line_width(cr, 0.8);
    cairo_set_source_rgb(cr, 0.05, 0.2, 0.5);
    if (n.hasContour && !n.contourCents.empty()) {
      // Spreads the points evenly from the note's start to its end, whatever their number, so the
      // line always matches the bar. The lower limit of one avoids dividing by zero for a single
      // point.
      const double step =
          (n.endSec - n.startSec) / std::max<double>(1.0, static_cast<double>(n.contourCents.size() - 1));
      for (std::size_t i = 0; i < n.contourCents.size(); ++i) {
        const double cx = px(n.startSec + static_cast<double>(i) * step);
        // Contour values are cents from the rounded semitone, not from n.midi: on note 62 a value
        // of -40 is drawn at 61.6.
        const double cy = py(semitone + n.contourCents[i] / 100.0);
        i == 0 ? cairo_move_to(cr, cx, cy) : cairo_line_to(cr, cx, cy);
      }
    } else {
      // Without a contour the note's unrounded pitch stands in as a level line, so its deviation
      // still shows against the bar.
      cairo_move_to(cr, px(n.startSec), py(n.midi));
      cairo_line_to(cr, px(n.endSec), py(n.midi));
    }
    cairo_stroke(cr);
  }
}

// ---- SVG

std::string xmlEscaped(const std::string& text) {
  // Works byte by byte; UTF-8 text passes unchanged because the bytes of its multi-byte characters
  // never equal one of these four ASCII characters.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Builds the figures in three steps: read and judge each note, sort, then total the confident
// ones. Missing input is not an error: without a notes array, or with nothing left after
// filtering, the counts stay zero and the optionals empty, which the writers check before printing
// figures.
DossierFigures dossierFigures(const json& notes, const json& sessionMeta) {
  DossierFigures f;
  if (sessionMeta.is_object()) {
    f.fileName = sessionMeta.value("filename", "");
    f.stem = sessionMeta.value("stem_target", "");
    f.durationSec = numberOr(sessionMeta, "duration", 0.0);
  }
  if (f.stem.empty()) f.stem = "unknown stem";
  if (!notes.is_array()) return f;
  for (const auto& n : notes) {
    if (!n.is_object()) continue;
    if (n.value("isDeleted", false) || n.value("type", "") == "drum_hit" || n.value("type", "") == "xray_line")
      continue;
    NoteFigures note;
    note.startSec = numberOr(n, "start_time", 0.0);
    // An end before the start is pulled up to the start, so no note has a negative length.
    note.endSec = std::max(note.startSec, numberOr(n, "end_time", note.startSec));
    note.midi = numberOr(n, "actual_midi", 60.0);
    // Without "xray_cents" the deviation comes from the pitch itself: 61.6 rounds to 62, giving
    // -0.4 semitones or -40 cents.
    note.cents = numberOr(n, "xray_cents", (note.midi - std::round(note.midi)) * 100.0);
    if (n.contains("contour") && n["contour"].is_array()) {
      for (const auto& v : n["contour"])
        if (v.is_number()) note.contourCents.push_back(v.get<double>());
      // Set from the values kept, not from the key's presence: an empty array or one without
      // numbers counts as no contour.
      note.hasContour = !note.contourCents.empty();
      measureContour(note);
    }
    // A missing confidence raises no doubt by itself. Low confidence is tested first, so a note
    // failing both tests reports that reason.
    const auto confidence = n.find("pitch_confidence");
    if (confidence != n.end() && confidence->is_number() && confidence->get<double>() < dsp::kConfidentPitch) {
      note.doubtful = true;
      note.doubt = "pitch not heard clearly (confidence " + fixed(confidence->get<double>(), 2) + ")";
    } else if (std::abs(note.cents) > kImplausibleCents) {
      note.doubtful = true;
      note.doubt = "sung line " + signedFixed(note.cents, 1) + " cents from the note: a detection error";
    }
    // Needs doubtful to be settled first: a note at 120 cents is a detection doubt, not a flagged
    // error. Exactly 25 cents is not flagged.
    note.flagged = !note.doubtful && std::abs(note.cents) > kFlagCents;
    f.notes.push_back(std::move(note));
  }
  // Note numbers in the documents are positions in this order, so sorting has to come before any
  // writer reads the list.
  std::sort(f.notes.begin(), f.notes.end(),
            [](const NoteFigures& a, const NoteFigures& b) { return a.startSec < b.startSec; });
  if (f.notes.empty()) return f;
  double sum = 0.0, absSum = 0.0;
  std::size_t w10 = 0, w25 = 0, w50 = 0;
  for (const auto& n : f.notes) {
    // Stands before the doubt check on purpose: a doubtful note is still drawn, so the time axis
    // has to reach its end.
    f.durationSec = std::max(f.durationSec, n.endSec);
    if (n.doubtful) continue;
    ++f.confidentCount;
    sum += n.cents;
    absSum += std::abs(n.cents);
    // Each comparison adds 0 or 1, and the shares are cumulative: a note 8 cents off counts in all
    // three.
    w10 += std::abs(n.cents) <= 10.0;
    w25 += std::abs(n.cents) <= 25.0;
    w50 += std::abs(n.cents) <= 50.0;
    f.flaggedCount += n.flagged;
  }
  if (f.confidentCount == 0) return f;
  const double count = static_cast<double>(f.confidentCount);
  f.meanCents = sum / count;
  f.meanAbsCents = absSum / count;
  // A second pass, as the spread needs the finished mean. Dividing by the full count gives the
  // population deviation, so a single note has a spread of 0.
  double squares = 0.0;
  for (const auto& n : f.notes)
    if (!n.doubtful) squares += (n.cents - f.meanCents) * (n.cents - f.meanCents);
  f.spreadCents = std::sqrt(squares / count);
  f.within10 = static_cast<double>(w10) / count;
  f.within25 = static_cast<double>(w25) / count;
  f.within50 = static_cast<double>(w50) / count;
  f.meanVibratoCents = meanOf(f.notes, &NoteFigures::vibratoCents);
  f.meanVibratoRateHz = meanOf(f.notes, &NoteFigures::vibratoRateHz);
  // Uses absolute values, so that a rise of 20 cents and a fall of 20 average to 20 and not to 0.
  f.meanAbsDriftCents = meanOf(f.notes, &NoteFigures::driftCents, true);
  return f;
}

// Sections without content are handled apart: no notes ends the text after the summary, no flagged
// note gives a sentence, and the doubts section appears only when there are doubts.
std::string dossierMarkdown(const DossierFigures& f) {
  std::ostringstream md;
  md << "# Forensic Integrity Dossier: " << f.stem << "\n\n";
  md << "## Summary\n\n";
  for (const auto& [label, value] : summaryOf(f).rows) md << "- **" << label << ":** " << value << "\n";
  if (f.notes.empty()) {
    md << "\nNo pitched notes were sent for this stem.\n";
    return md.str();
  }
  md << "\n## Flagged notes\n\n";
  if (f.flaggedCount == 0) md << "No note is more than " << fixed(kFlagCents, 0) << " cents from its semitone.\n";
  for (std::size_t i = 0; i < f.notes.size(); ++i)
    if (f.notes[i].flagged)
      md << "- Note " << i + 1 << " at " << timeText(f.notes[i].startSec) << ": " << noteName(f.notes[i].midi) << " "
         << signedFixed(f.notes[i].cents, 1) << " cents\n";
  if (f.confidentCount < f.notes.size()) {
    md << "\n## Detection doubts\n\nThese notes are the analysis' doubt, not the singer's error; no figure above "
          "counts them.\n\n";
    for (std::size_t i = 0; i < f.notes.size(); ++i)
      if (f.notes[i].doubtful)
        md << "- Note " << i + 1 << " at " << timeText(f.notes[i].startSec) << ": " << noteName(f.notes[i].midi) << ", "
           << f.notes[i].doubt << "\n";
  }
  md << "\n## Notes\n\n| # | Time | Note | Cents | Drift | Vibrato |\n|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < f.notes.size(); ++i) {
    std::string row = noteRow(i, f.notes[i], " | ");
    // The table has six columns, and a doubtful row carries a seventh field. Replacing the last
    // separator folds it into the vibrato cell: "- | detection doubt" becomes "- (detection
    // doubt)", with the bracket closed on the next line.
    if (f.notes[i].doubtful) row.replace(row.rfind(" | "), 3, " (");  // the doubt goes beside the vibrato
    md << "| " << row << (f.notes[i].doubtful ? ")" : "") << " |\n";
  }
  md << "\nCents are measured from the nearest equal-tempered semitone (A4 = 440 Hz); drift and vibrato come from "
        "the X-Ray contour where one was sent.\n";
  return md.str();
}

// Writes the same summary and notes as the Markdown, plus the plot. Drawing calls return nothing
// here; a cairo failure comes out as the error of finish().
server::Result<std::string> dossierPdf(const DossierFigures& f) {
  PdfWriter pdf;
  pdf.text("Forensic Integrity Dossier", "Sans Bold 20", 2.0);
  pdf.text("Stem: " + f.stem, "Sans Bold 13", 10.0);
  for (const auto& [label, value] : summaryOf(f).rows) pdf.text(label + ": " + value, "Sans 10", 2.0);
  pdf.y() += 12.0;
  if (!f.notes.empty()) {
    pdf.text("Pitch over time", "Sans Bold 13", 6.0);
    constexpr double kPlotHeightPt = 260.0;
    // Reserves 300 points at once, because the plot cannot break across pages. The 14 for the
    // title, 260 for the plot and 20 for the axis make 294, so they stay on one page.
    pdf.ensureRoom(kPlotHeightPt + kPlotAxisBelowPt + 20.0);
    pdf.y() += 14.0;  // room for the pitch axis' title
    drawPitchPlot(pdf.context(), f.notes, rangeOf(f.notes, 0.0, f.durationSec), kMarginPt, pdf.y(),
                  kPageWidthPt - 2 * kMarginPt, kPlotHeightPt);
    // The plot does not move the writer, so the caption would land on top of it without this step.
    pdf.y() += kPlotHeightPt + kPlotAxisBelowPt + 4.0;
    pdf.text("Bars: notes at their semitone (red: flagged, grey: detection doubt); lines: the sung pitch.",
             "Sans Italic 8", 12.0);
    pdf.text("Flagged notes", "Sans Bold 13", 6.0);
    if (f.flaggedCount == 0) pdf.text("None.", "Sans 10");
    for (std::size_t i = 0; i < f.notes.size(); ++i)
      if (f.notes[i].flagged) pdf.text(noteRow(i, f.notes[i], "    "), "Monospace 9", 1.0);
    if (f.confidentCount < f.notes.size()) {
      pdf.y() += 10.0;
      pdf.text("Detection doubts (not counted in any figure)", "Sans Bold 13", 6.0);
      for (std::size_t i = 0; i < f.notes.size(); ++i)
        if (f.notes[i].doubtful)
          pdf.text(std::to_string(i + 1) + "    " + timeText(f.notes[i].startSec) + "    " + noteName(f.notes[i].midi) +
                       "    " + f.notes[i].doubt,
                   "Monospace 9", 1.0);
    }
    pdf.y() += 10.0;
    pdf.text("Notes (number, time, note, cents, drift, vibrato)", "Sans Bold 13", 6.0);
    for (std::size_t i = 0; i < f.notes.size(); ++i) pdf.text(noteRow(i, f.notes[i], "    "), "Monospace 9", 1.0);
  }
  return pdf.finish();
}

// Draws either the whole song or the visible stretch. The heading's note count and mean deviation
// come from the whole take in both cases.
std::string cantrixSvg(const DossierFigures& f, const CantrixView& view) {
  const double songEnd = view.songDurationSec > 0.0 ? view.songDurationSec : f.durationSec;
  double startSec = 0.0, endSec = songEnd;
  // An empty or reversed visible range falls back to the whole song.
  if (!view.fullSong && view.visibleEndSec > view.visibleStartSec) {
    startSec = view.visibleStartSec;
    endSec = view.visibleEndSec;
  }
  const PlotRange range = rangeOf(f.notes, startSec, endSec);
  constexpr double kWidth = 1600.0, kHeight = 800.0, kLeft = 70.0, kTop = 60.0, kRight = 20.0, kBottom = 50.0;
  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  // Scales by range and not by startSec and endSec, since rangeOf may have widened a very short
  // span. The plot is 1510 by 690 units.
  const auto px = [&](double t) { return kLeft + (t - range.startSec) / (range.endSec - range.startSec) * plotW; };
  const auto py = [&](double midi) {
    return kTop + plotH - (midi - range.lowMidi) / (range.highMidi - range.lowMidi) * plotH;
  };
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#0d1117\"/>\n"
      << "<text x=\"" << kLeft
      << "\" y=\"32\" fill=\"#00e5ff\" font-family=\"sans-serif\" font-size=\"20\">Cantrix: " << xmlEscaped(f.stem)
      << " - " << f.notes.size() << " notes, mean deviation " << fixed(f.meanAbsCents, 1) << " cents ("
      << timeText(startSec) << " to " << timeText(endSec) << ")</text>\n";
  svg << "<g class=\"grid\" stroke=\"#2a3140\" stroke-width=\"1\">\n";
  for (double m = range.lowMidi; m <= range.highMidi; m += 1.0)
    svg << "<line x1=\"" << kLeft << "\" y1=\"" << fixed(py(m), 1) << "\" x2=\"" << kLeft + plotW << "\" y2=\""
        << fixed(py(m), 1) << "\"/>\n";
  svg << "</g>\n<g class=\"labels\" fill=\"#9aa4b2\" font-family=\"sans-serif\" font-size=\"11\">\n";
  for (double m = range.lowMidi; m <= range.highMidi; m += 1.0)
    svg << "<text x=\"8\" y=\"" << fixed(py(m) + 4.0, 1) << "\">" << noteName(m) << "</text>\n";
  const double tickSec = timeTickSec(endSec - startSec);
  for (double t = std::ceil(startSec / tickSec) * tickSec; t <= endSec; t += tickSec)
    svg << "<text x=\"" << fixed(px(t), 1) << "\" y=\"" << kHeight - 20.0 << "\">" << timeText(t) << "</text>\n";
  svg << "</g>\n";
  for (const auto& n : f.notes) {
    if (n.endSec < startSec || n.startSec > endSec) continue;
    const double semitone = std::round(n.midi);
    svg << "<rect class=\"note\" x=\"" << fixed(px(n.startSec), 2) << "\" y=\"" << fixed(py(semitone + 0.4), 2)
        << "\" width=\"" << fixed(std::max(0.5, px(n.endSec) - px(n.startSec)), 2) << "\" height=\""
        << fixed(py(semitone - 0.4) - py(semitone + 0.4), 2) << "\" fill=\""
        << (n.doubtful  ? "#8a8f98"
            : n.flagged ? "#ff5252"
                        : "#1de9b6")
        << "\" fill-opacity=\"0.3\"><title>" << noteName(n.midi) << " " << signedFixed(n.cents, 1) << " cents"
        << (n.doubtful ? ", detection doubt" : "") << "</title></rect>\n";
    // Every note gets a polyline, with or without a contour; a note without one gets two points at
    // its own pitch, so the elements stay paired with the bars.
    svg << "<polyline class=\"contour\" fill=\"none\" stroke=\"#00e5ff\" stroke-width=\"1.5\" points=\"";
    if (n.hasContour) {
      const double step =
          (n.endSec - n.startSec) / std::max<double>(1.0, static_cast<double>(n.contourCents.size() - 1));
      for (std::size_t i = 0; i < n.contourCents.size(); ++i)
        svg << (i ? " " : "") << fixed(px(n.startSec + static_cast<double>(i) * step), 2) << ","
            << fixed(py(semitone + n.contourCents[i] / 100.0), 2);
    } else {
      svg << fixed(px(n.startSec), 2) << "," << fixed(py(n.midi), 2) << " " << fixed(px(n.endSec), 2) << ","
          << fixed(py(n.midi), 2);
    }
    svg << "\"/>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace tonvik::processing
