// What a frame of the timeline's roll costs for a dense vocal stem.
//
// The stem: 5 minutes, 10 000 notes (mostly short pitch-tracker fragments,
// every tenth held long enough to carry its label), each with a 100-point X-Ray
// contour, some edited, muted or quiet; a continuous X-Ray line of 100 points a
// second with a short break every 4 s; a bar line every 2 s. X-Ray mode is on,
// zoomX 50 px/s and zoomY 14 px (labels shown). The viewport is 1920×1080 with
// 77 semitone rows, drawn at device-pixel ratios 1 and 2 into a QImage of the
// viewport's size times the ratio.
//
// full_frame: the rebuild after an edit. At each of 100 scroll offsets spread
// across the song (after a few warm-up frames; the label images are cached
// across frames as in the canvas), the display list the canvas holds for that
// view is made first, untimed; then one note in the middle of the view is
// edited in its record (a semitone up, or back down), and the frame is
// updateDisplayNotes reading that record again plus the roll painter drawing
// the viewport window (painter translated by −scrollOffset), as the canvas
// does after a drag step or an inspector save.
//
// full_frame_read_whole: the same frames with the whole list read from the
// records (buildDisplayNotes, the contours of the notes around the view as the
// canvas reads them), as after a change of stem or a project load.
//
// playhead_frame: the roll is already rendered into a cached image of the
// window; a playhead step repaints, as the key column does, the rows of the
// 30-px column whose keys light up or go dark (the lit keys found among all
// 10 000 notes; with notes this short, one or two keys at nearly every step),
// and, as the canvas's roll does, copies the cached roll back under the old
// and the new bar's strips and draws the translucent 2-px bar, each under the
// system clip the toolkit sets for a widget's paint event. Bringing the
// repainted parts to the screen is the widget toolkit's work and is not counted.
//
// A full frame is painted in column bands on two threads (the painter does so
// from 256 k device pixels), so its figure is the wall-clock time the frame
// takes; the processor time of the whole process, summed over its threads, is
// printed beside it (full_frame_cpu_*). A playhead step runs on one thread: its
// figure is the processor time (other programs on a shared machine do not
// count against it), the wall-clock p99 beside it. The first label images of
// each text are rendered during the measured frames too (only the warm-up
// frames' labels are cached). --one-band paints every frame in one pass on
// the calling thread, for comparison.
// Set TONVIK_ROLL_BENCH_PNG to a folder to also save the frames drawn.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QTransform>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "models/note_record.h"
#include "ui/timeline/canvas_geometry.h"
#include "ui/timeline/display_notes.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

constexpr int kNotes = 10000;
constexpr double kSongSec = 300.0;
constexpr int kContourPoints = 100;
constexpr double kLinePointsPerSec = 100.0;
constexpr int kViewportW = 1920;
constexpr int kViewportH = 1080;
constexpr double kZoomX = 50.0;
constexpr double kZoomY = 14.0;
constexpr int kMinMidi = 24;
constexpr int kMaxMidi = 100;  // 77 rows of 14 px: the viewport's height
constexpr int kFrames = 100;
constexpr int kWarmUpFrames = 5;
constexpr int kKeyColumnW = 30;

Json vocalStem() {
  std::mt19937 rng(20260117);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Json notes = Json::array();
  const double spacing = kSongSec / kNotes;
  double pitch = 62.0;
  for (int k = 0; k < kNotes; ++k) {
    const bool held = k % 10 == 0;
    const double start = k * spacing + 0.01 * unit(rng);
    const double length = held ? 0.5 + unit(rng) : spacing * (0.6 + 0.8 * unit(rng));
    pitch = std::clamp(pitch + (unit(rng) - 0.5) * 3.0, 50.0, 76.0);
    Json contour = Json::array();
    const double vibratoHz = 5.0 + unit(rng);
    const double drift = 30.0 * (unit(rng) - 0.5);
    for (int p = 0; p < kContourPoints; ++p) {
      const double along = static_cast<double>(p) / (kContourPoints - 1);
      contour.push_back(
          std::round(10.0 * (25.0 * std::sin(2.0 * std::numbers::pi * vibratoHz * along * length) + drift * along)) /
          10.0);
    }
    Json n = Json::object();
    n[note_keys::kStartTime] = start;
    n[note_keys::kEndTime] = start + length;
    n[note_keys::kActualMidi] = std::round(pitch) + 0.6 * (unit(rng) - 0.5);
    n[note_keys::kSemitoneShift] = unit(rng) < 0.05 ? 1 : 0;
    n[note_keys::kCentsShift] = unit(rng) < 0.05 ? -10.0 : 0.0;
    n[note_keys::kTimeRatio] = 1.0;
    n[note_keys::kVibratoScale] = 1.0;
    n[note_keys::kIsMuted] = unit(rng) < 0.03;
    n[note_keys::kIsDeleted] = false;
    n[note_keys::kAmplitude] = unit(rng) < 0.05 ? 0.1 : 0.5 + 0.5 * unit(rng);
    n[note_keys::kXrayCents] = std::round(60.0 * (unit(rng) - 0.5));
    n[note_keys::kContour] = std::move(contour);
    notes.push_back(std::move(n));
  }
  return notes;
}

Json continuousLine() {
  Json line = Json::array();
  const int count = static_cast<int>(kSongSec * kLinePointsPerSec);
  for (int i = 0; i < count; ++i) {
    const double t = i / kLinePointsPerSec;
    if (std::fmod(t, 4.0) > 3.85) continue;  // a breath
    line.push_back(Json::array({t, 62.0 + 6.0 * std::sin(t * 0.7) + 0.3 * std::sin(t * 2 * std::numbers::pi * 5.5)}));
  }
  return line;
}

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

double scrollFor(int frame) {
  const double maxScroll = kSongSec * kZoomX - kViewportW;
  // A stride that is no multiple of the bar spacing, so frames land on varied content.
  return std::fmod(frame * 1373.7, maxScroll);
}

struct Figures {
  double fullP50 = 0, fullWallP50 = 0, fullP99 = 0, fullWallP99 = 0, updateP50 = 0, playheadP50 = 0, playheadP99 = 0,
         playheadWallP99 = 0;
  double wholeWallP50 = 0, wholeWallP99 = 0, wholeBuildP50 = 0;
  double keysChangedPerStep = 0;
};

QImage viewportImage(int width, double dpr) {
  QImage img(static_cast<int>(std::lround(width * dpr)), static_cast<int>(std::lround(kViewportH * dpr)),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  return img;
}

bool oneBand = false;

AdvancedPianoRollPainter rollPainter(DisplayNotesPtr notes, ContourLinePtr line, const std::vector<double>& bars,
                                     double scroll) {
  AdvancedPianoRollPainter roll;
  roll.notes = std::move(notes);
  roll.continuousXray = std::move(line);
  roll.scrollOffset = scroll;
  roll.viewportWidth = kViewportW;
  roll.zoomX = kZoomX;
  roll.zoomY = kZoomY;
  roll.minMidi = kMinMidi;
  roll.maxMidi = kMaxMidi;
  roll.isXrayMode = true;
  roll.barLines = bars;
  if (oneBand) roll.twoBandMinDevicePixels = std::numeric_limits<long long>::max();
  return roll;
}

const QSize kContentSize(static_cast<int>(kSongSec* kZoomX), (kMaxMidi - kMinMidi + 1) * static_cast<int>(kZoomY));

void paintRoll(QImage& image, const AdvancedPianoRollPainter& roll) {
  QPainter p(&image);
  p.translate(-roll.scrollOffset, 0.0);
  roll.paint(p, kContentSize);
}

// The note a user edits: the first to start after the middle of the view.
std::size_t noteInView(const DisplayNotes& notes, double scroll) {
  const double t = (scroll + kViewportW / 2.0) / kZoomX;
  const int after = notes.indicesAround(t, t).second;
  return static_cast<std::size_t>(std::min(after, static_cast<int>(notes.notes.size()) - 1));
}

Figures measure(double dpr, Json& records, const ContourLinePtr& line, const std::vector<double>& bars,
                const QString& pngFolder) {
  Figures f;
  QImage frame = viewportImage(kViewportW, dpr);
  std::vector<double> full, fullWall, updates, wholeWall, wholeBuild;
  for (int i = -kWarmUpFrames; i < kFrames; ++i) {
    const double scroll = scrollFor(i + kWarmUpFrames);
    const ContourWindow window = contourWindowAroundView(true, scroll, kViewportW, kZoomX);
    const DisplayNotesPtr held = buildDisplayNotes(records, window);
    const std::size_t edited = noteInView(*held, scroll);
    Json& shift = records[edited][note_keys::kSemitoneShift];
    shift = shift == 0 ? 1 : 0;
    const double cpu0 = cpuMs();
    const double wall0 = wallMs();
    DisplayNotesPtr notes = updateDisplayNotes(*held, records, {edited}, window);
    const double wallBuilt = wallMs();
    paintRoll(frame, rollPainter(std::move(notes), line, bars, scroll));
    const double cpu1 = cpuMs();
    const double wall1 = wallMs();
    if (i < 0) continue;
    full.push_back(cpu1 - cpu0);
    fullWall.push_back(wall1 - wall0);
    updates.push_back(wallBuilt - wall0);
  }
  for (int i = -kWarmUpFrames; i < kFrames; ++i) {
    const double scroll = scrollFor(i + kWarmUpFrames);
    const double wall0 = wallMs();
    DisplayNotesPtr notes = buildDisplayNotes(records, contourWindowAroundView(true, scroll, kViewportW, kZoomX));
    const double wallBuilt = wallMs();
    paintRoll(frame, rollPainter(std::move(notes), line, bars, scroll));
    const double wall1 = wallMs();
    if (i < 0) continue;
    wholeWall.push_back(wall1 - wall0);
    wholeBuild.push_back(wallBuilt - wall0);
  }
  f.fullP50 = percentile(full, 50);
  f.fullP99 = percentile(full, 99);
  f.fullWallP50 = percentile(fullWall, 50);
  f.fullWallP99 = percentile(fullWall, 99);
  f.updateP50 = percentile(updates, 50);
  f.wholeWallP50 = percentile(wholeWall, 50);
  f.wholeWallP99 = percentile(wholeWall, 99);
  f.wholeBuildP50 = percentile(wholeBuild, 50);

  // The playhead over a cached roll.
  const double scroll = scrollFor(7);
  const DisplayNotesPtr notes = buildDisplayNotes(records, contourWindowAroundView(true, scroll, kViewportW, kZoomX));
  QImage cachedRoll = viewportImage(kViewportW, dpr);
  paintRoll(cachedRoll, rollPainter(notes, line, bars, scroll));
  frame = cachedRoll.copy();
  frame.setDevicePixelRatio(dpr);
  QImage keys = viewportImage(kKeyColumnW, dpr);
  std::vector<double> step, stepWall;
  double oldX = -1.0;
  std::map<int, TuningClass> litBefore, lit;
  std::size_t keysChanged = 0, keySteps = 0;
  PianoKeysPainter k;
  k.minMidi = kMinMidi;
  k.maxMidi = kMaxMidi;
  k.zoomY = kZoomY;
  k.notes = notes;
  {
    QPainter kp(&keys);
    paintKeyColumn(kp, k, 0.0, QSize(kKeyColumnW, kViewportH), QRegion(0, 0, kKeyColumnW, kViewportH));
  }
  for (int i = -kWarmUpFrames; i < kFrames; ++i) {
    const double playhead = (scroll + (i + kWarmUpFrames) * 17.3) / kZoomX;
    const double x = playhead * kZoomX - scroll;
    const double cpu0 = cpuMs();
    const double wall0 = wallMs();
    {
      // As the key column repaints a playhead step: the rows of the keys whose
      // light changed, under the toolkit's system clip.
      k.playheadTime = playhead;
      lit = litKeys(*notes, playhead, std::nullopt);
      const QRegion rows = changedKeyRows(litBefore, lit, k, 0.0, kKeyColumnW);
      keys.paintEngine()->setSystemClip(QTransform::fromScale(dpr, dpr).map(rows));
      {
        QPainter kp(&keys);
        paintKeyColumn(kp, k, 0.0, QSize(kKeyColumnW, kViewportH), rows);
      }
      keys.paintEngine()->setSystemClip(QRegion());
    }
    {
      // As the canvas's roll repaints a playhead step: the cached roll copied
      // back under the old and the new bar's strips, then the bar over it,
      // within the strips as the toolkit clips a widget's paint event (a
      // system clip in device pixels).
      QRegion strips(QRect(static_cast<int>(std::floor(x)) - 1, 0, 4, kViewportH));
      if (oldX >= 0.0) strips += QRect(static_cast<int>(std::floor(oldX)) - 1, 0, 4, kViewportH);
      frame.paintEngine()->setSystemClip(QTransform::fromScale(dpr, dpr).map(strips));
      {
        QPainter fp(&frame);
        paint::drawOpaqueImage(fp, QPointF(0.0, 0.0), cachedRoll, strips);
        paint::fillRect(fp, QRectF(std::floor(x), 0.0, 2.0, kViewportH), palette::withOpacity(palette::kRedAccent, 80));
      }
      frame.paintEngine()->setSystemClip(QRegion());
    }
    oldX = x;
    const double cpu1 = cpuMs();
    const double wall1 = wallMs();
    if (i >= 0) {
      // Counted outside the timed step, which only asks for the changed rows.
      for (int midi = kMinMidi; midi <= kMaxMidi; ++midi) {
        const auto a = litBefore.find(midi), b = lit.find(midi);
        const bool differs = (a == litBefore.end()) != (b == lit.end()) ||
                             (a != litBefore.end() && b != lit.end() && a->second != b->second);
        keysChanged += differs ? 1 : 0;
      }
      ++keySteps;
    }
    litBefore = std::move(lit);
    if (i < 0) continue;
    step.push_back(cpu1 - cpu0);
    stepWall.push_back(wall1 - wall0);
  }
  f.playheadP50 = percentile(step, 50);
  f.playheadP99 = percentile(step, 99);
  f.playheadWallP99 = percentile(stepWall, 99);
  f.keysChangedPerStep = static_cast<double>(keysChanged) / static_cast<double>(std::max<std::size_t>(1, keySteps));

  if (!pngFolder.isEmpty()) {
    const QString tag = QStringLiteral("dpr%1").arg(dpr);
    cachedRoll.save(QDir(pngFolder).filePath(QStringLiteral("roll_%1.png").arg(tag)));
    keys.save(QDir(pngFolder).filePath(QStringLiteral("keys_%1.png").arg(tag)));
    frame.save(QDir(pngFolder).filePath(QStringLiteral("playhead_%1.png").arg(tag)));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--one-band") oneBand = true;
  }
  const QString pngFolder = qEnvironmentVariable("TONVIK_ROLL_BENCH_PNG");

  Json records = vocalStem();
  const ContourLinePtr line = buildContourLine(continuousLine());
  std::vector<double> bars;
  for (double t = 0.0; t <= kSongSec; t += 2.0) bars.push_back(t);

  std::printf("notes=%d\n", kNotes);
  std::printf("contour_points_per_note=%d\n", kContourPoints);
  std::printf("xray_line_points=%zu\n", line->size());
  std::printf("viewport=%dx%d\n", kViewportW, kViewportH);
  double worstFull = 0.0, worstPlayhead = 0.0;
  for (double dpr : {1.0, 2.0}) {
    const Figures f = measure(dpr, records, line, bars, pngFolder);
    const int tag = static_cast<int>(dpr);
    std::printf("update_display_notes_p50_ms_dpr%d=%.3f\n", tag, f.updateP50);
    std::printf("build_display_notes_p50_ms_dpr%d=%.2f\n", tag, f.wholeBuildP50);
    std::printf("full_frame_read_whole_p50_ms_dpr%d=%.2f\n", tag, f.wholeWallP50);
    std::printf("full_frame_read_whole_p99_ms_dpr%d=%.2f\n", tag, f.wholeWallP99);
    std::printf("full_frame_p50_ms_dpr%d=%.2f\n", tag, f.fullWallP50);
    std::printf("full_frame_p99_ms_dpr%d=%.2f\n", tag, f.fullWallP99);
    std::printf("full_frame_cpu_p50_ms_dpr%d=%.2f\n", tag, f.fullP50);
    std::printf("full_frame_cpu_p99_ms_dpr%d=%.2f\n", tag, f.fullP99);
    std::printf("playhead_frame_p50_ms_dpr%d=%.3f\n", tag, f.playheadP50);
    std::printf("playhead_frame_wall_p99_ms_dpr%d=%.3f\n", tag, f.playheadWallP99);
    std::printf("playhead_frame_p99_ms_dpr%d=%.3f\n", tag, f.playheadP99);
    std::printf("playhead_keys_changed_per_step_dpr%d=%.2f\n", tag, f.keysChangedPerStep);
    worstFull = std::max(worstFull, f.fullWallP99);
    worstPlayhead = std::max(worstPlayhead, f.playheadP99);
  }
  std::printf("full_frame_p99_ms=%.2f\n", worstFull);
  std::printf("playhead_frame_p99_ms=%.3f\n", worstPlayhead);
  return 0;
}
