/*
 * Reads a stem's JSON note records into flat lists for drawing, and derives key colours and note
 * labels from them. A build parses the records first, then lays all wanted contours end to end in
 * one float array that each note points into by offset and count. An update copies the previous
 * list, parses the edited records again and reuses the contours already read. Both measure the
 * start order and longest span that the time search relies on. Released lists go back to a shared,
 * locked pool that supplies the next build.
 */
#include "ui/timeline/display_notes.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "ui/timeline/palette.h"
#include "ui/timeline/two_threads.h"

namespace tonvik::timeline {

namespace {

using ValueType = Json::value_t;

// Numbers of any kind; anything else keeps the fallback. Written out instead of
// json::asNumber because the contour loop runs a million times per stem.
inline double numberOr(const Json& v, double fallback) {
  // Reads through typed pointers, so integer and unsigned values are converted to double here
  // rather than rejected.
  switch (v.type()) {
    case ValueType::number_float: return *v.get_ptr<const Json::number_float_t*>();
    case ValueType::number_integer: return static_cast<double>(*v.get_ptr<const Json::number_integer_t*>());
    case ValueType::number_unsigned: return static_cast<double>(*v.get_ptr<const Json::number_unsigned_t*>());
    default: return fallback;
  }
}

inline bool flagOr(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

// Compares `length` bytes without looking at the key's size, so the caller must already know that
// the sizes match; the switch in readRecord ensures it.
inline bool keyIs(const std::string& key, const char* literal, std::size_t length) {
  return std::memcmp(key.data(), literal, length) == 0;
}

// Dispatches on the key's length first so a record costs one short compare per key.
void readRecord(const Json& record, DisplayNote& note, const Json::array_t*& contour) {
  // Keys may come in any order, so whatever depends on several of them waits until the loop is
  // over.
  bool hasEnd = false;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    switch (key.size()) {
      case 4:
        if (keyIs(key, "type", 4) && v.is_string()) {
          const auto& s = *v.get_ptr<const std::string*>();
          if (s == "drum_hit") {
            note.kind = NoteKind::drumHit;
          } else if (s == "xray_line") {
            note.kind = NoteKind::xrayLine;
          }
        }
        break;
      case 7:
        if (keyIs(key, "isMuted", 7)) {
          note.isMuted = flagOr(v, false);
        } else if (keyIs(key, "contour", 7) && v.is_array()) {
          // Only a pointer into the record is kept, so the JSON must stay unchanged until
          // copyContour has run.
          contour = v.get_ptr<const Json::array_t*>();
        }
        break;
      case 8:
        if (keyIs(key, "end_time", 8)) {
          // A null or text end counts as missing, so the note gets zero length instead of ending
          // at 0 s.
          if (v.is_number()) {
            note.endSec = numberOr(v, 0.0);
            hasEnd = true;
          }
        }
        break;
      case 9:
        if (keyIs(key, "amplitude", 9)) {
          note.amplitude = numberOr(v, 0.8);
        } else if (keyIs(key, "isDeleted", 9)) {
          note.isDeleted = flagOr(v, false);
        }
        break;
      case 10:
        if (keyIs(key, "start_time", 10)) {
          note.startSec = numberOr(v, 0.0);
        } else if (keyIs(key, "time_ratio", 10)) {
          note.timeRatio = numberOr(v, 1.0);
        } else if (keyIs(key, "xray_cents", 10) && v.is_number()) {
          // Stays unset unless the record holds a number, because tuningDeviationCents treats an
          // absent measurement differently from 0 cents.
          note.xrayCents = numberOr(v, 0.0);
        }
        break;
      case 11:
        if (keyIs(key, "actual_midi", 11)) {
          note.actualMidi = numberOr(v, 60.0);
        } else if (keyIs(key, "cents_shift", 11)) {
          note.centsShift = numberOr(v, 0.0);
        }
        break;
      case 13:
        if (keyIs(key, "vibrato_scale", 13)) note.vibratoScale = numberOr(v, 1.0);
        break;
      case 14:
        if (keyIs(key, "semitone_shift", 14)) note.semitoneShift = numberOr(v, 0.0);
        break;
      default: break;
    }
  }
  // A missing end takes the start, whichever order the two keys came in.
  if (!hasEnd) note.endSec = note.startSec;
  // Needs the pitch and both shifts: 60.4 with 1 semitone and 20 cents is 61.6 and shows as 62.
  note.displayMidi = static_cast<int>(roundHalfAway(note.effectivePitch()));
}

// Each record's keys sit in their own allocation behind two pointers; a
// stem's records are scattered among their contours, so without a hint the
// walk waits on memory at every record.
inline void prefetchRecord(const Json::array_t& records, std::size_t i) {
  // The map header is fetched eight records ahead and its keys four ahead, so that reading the
  // header's data pointer for the second step seldom waits in its turn.
  constexpr std::size_t kMapAhead = 8;
  constexpr std::size_t kKeysAhead = 4;
  if (i + kMapAhead < records.size() && records[i + kMapAhead].is_object()) {
    __builtin_prefetch(records[i + kMapAhead].get_ptr<const Json::object_t*>());
  }
  if (i + kKeysAhead < records.size() && records[i + kKeysAhead].is_object()) {
    const auto* map = records[i + kKeysAhead].get_ptr<const Json::object_t*>();
    const char* keys = reinterpret_cast<const char*>(map->data());
    // Covers 640 bytes of keys. A shorter record is no problem, since prefetching past its storage
    // is only a hint and does not fault.
    for (int line = 0; line < 10; ++line) __builtin_prefetch(keys + 64 * line);
  }
}

// A single lookup for records that were not parsed again, where only the contour is wanted.
const Json::array_t* contourOf(const Json& record) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find("contour");
  return it != record.end() && it->is_array() ? it->get_ptr<const Json::array_t*>() : nullptr;
}

// `dst` needs room for values.size() floats. An entry that is not a number becomes 0 rather than
// being skipped, which keeps the count and the later positions right.
void copyContour(const Json::array_t& values, float* dst) {
  for (const Json& c : values) {
    // Float first: the service writes every contour value as one.
    *dst++ = static_cast<float>(c.is_number_float() ? *c.get_ptr<const Json::number_float_t*>() : numberOr(c, 0.0));
  }
}

// The end a note's contour window test uses: the later of its recorded and drawn ends.
double windowEndOf(const DisplayNote& note) { return std::max(note.endSec, note.drawnEndSec()); }

// Run this after the notes' times are final, as indicesAround depends on both results. Equal
// starts still count as sorted; one earlier start turns the search off for the whole list.
void measureOrder(DisplayNotes& out) {
  double previousStart = -std::numeric_limits<double>::infinity();
  out.sortedByStart = true;
  out.longestSec = 0.0;
  for (const DisplayNote& note : out.notes) {
    if (note.startSec < previousStart) out.sortedByStart = false;
    previousStart = note.startSec;
    out.longestSec = std::max(out.longestSec, std::abs(note.drawnEndSec() - note.startSec));
  }
}

// A stem's lists run to megabytes (a hundred contour values per note), and the
// canvas rebuilds them at every edit. Fresh pages for each build cost more than
// reading the records, so the storage of released lists is kept for the next build.
class Recycler {
 public:
  std::unique_ptr<DisplayNotes> take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<DisplayNotes>();
    auto out = std::move(spare_.back());
    spare_.pop_back();
    // Clearing keeps the capacity but drops the elements, so a later resize fills in default notes
    // and no field of the former stem survives.
    out->notes.clear();
    out->contourCents.clear();
    return out;
  }
  void give(DisplayNotes* d) {
    // Declared before the lock and so destroyed after it: when the pool is full, the list's memory
    // is freed with the mutex already released.
    std::unique_ptr<DisplayNotes> owned(d);
    std::lock_guard lock(mutex_);
    if (spare_.size() < kKept) spare_.push_back(std::move(owned));
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DisplayNotes>> spare_;
};

Recycler& recycler() {
  static Recycler* r = new Recycler;  // outlives every list released at exit
  return *r;
}

}  // namespace

// Gives candidates only, so callers still test each note's own span. With a longest span of 4 s, a
// query for 10 to 12 s returns the notes starting from 6 to 12 s, since one starting at 6 may last
// until 10.
std::pair<int, int> DisplayNotes::indicesAround(double fromSec, double toSec) const {
  const int count = static_cast<int>(notes.size());
  if (!sortedByStart) return {0, count};
  auto byStart = [](const DisplayNote& n, double t) { return n.startSec < t; };
  // A drawn end may lie before the start (a negative time ratio); longestSec covers both.
  const auto first = std::lower_bound(notes.begin(), notes.end(), fromSec - longestSec, byStart);
  const auto last =
      std::upper_bound(first, notes.end(), toSec, [](double t, const DisplayNote& n) { return t < n.startSec; });
  return {static_cast<int>(first - notes.begin()), static_cast<int>(last - notes.begin())};
}

ContourWindow ContourWindow::all() {
  return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
}

// Both bounds are inclusive: a window of 10 to 20 s takes a note that ends exactly at 10.
bool ContourWindow::takes(double startSec, double endSec) const {
  return std::max(startSec, endSec) >= fromSec && std::min(startSec, endSec) <= toSec;
}

// An empty window covers nothing, not even an empty span inside its bounds.
bool ContourWindow::covers(double from, double to) const { return !isEmpty() && from >= fromSec && to <= toSec; }

DisplayNotesPtr buildDisplayNotes(const Json& rawNotes, const ContourWindow& window, int recordsPerJob) {
  // The deleter hands the list back to the pool once the last shared pointer is gone, instead of
  // freeing it.
  std::shared_ptr<DisplayNotes> out(recycler().take().release(), [](DisplayNotes* d) { recycler().give(d); });
  out->contourWindow = window;
  if (!rawNotes.is_array()) return out;
  // Sized before the jobs start, so they write to fixed places without moving the vector. A record
  // that is not an object keeps its default note, and the indices stay aligned with the records.
  out->notes.resize(rawNotes.size());
  // The records first, then the contours of the window's notes: whether a
  // note is in the window needs its times, which may follow its contour.
  // Records and contours go in jobs of `recordsPerJob` shared with the helper
  // thread: each note is written by one job only.
  const Json::array_t& records = *rawNotes.get_ptr<const Json::array_t*>();
  // At least one record per job, which also rules out a division by zero on the next line.
  const std::size_t perJob = static_cast<std::size_t>(std::max(1, recordsPerJob));
  // Rounds up: 2500 records at 1024 a job make three jobs, the last with 452 records.
  const int jobs = static_cast<int>((records.size() + perJob - 1) / perJob);
  std::vector<const Json::array_t*> contours(records.size(), nullptr);
  forEachOnTwoThreads(jobs, [&](int job) {
    const std::size_t end = std::min(records.size(), (job + 1) * perJob);
    for (std::size_t i = job * perJob; i < end; ++i) {
      prefetchRecord(records, i);
      const Json& record = records[i];
      if (!record.is_object()) continue;
      DisplayNote& note = out->notes[i];
      readRecord(record, note, contours[i]);
      // Dropping the pointer here is what leaves the note out of both the counting and the copying
      // below.
      if (contours[i] && !window.takes(note.startSec, windowEndOf(note))) contours[i] = nullptr;
    }
  });
  measureOrder(*out);
  // This pass runs on one thread because each offset depends on the counts before it. Counts of
  // 100, 0 and 50 give offsets 0 and 100 for the first and third notes and a total of 150.
  std::size_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    DisplayNote& note = out->notes[i];
    note.contourCount = contours[i] ? static_cast<int>(contours[i]->size()) : 0;
    if (note.contourCount == 0) continue;
    note.contourBegin = static_cast<int>(total);
    total += static_cast<std::size_t>(note.contourCount);
  }
  // Must come before the copying jobs: they write through raw pointers into this array, each to
  // its own notes' ranges, so they need no lock.
  out->contourCents.resize(total);
  forEachOnTwoThreads(jobs, [&](int job) {
    const std::size_t end = std::min(records.size(), (job + 1) * perJob);
    for (std::size_t i = job * perJob; i < end; ++i) {
      const Json::array_t* values = contours[i];
      if (values) copyContour(*values, out->contourCents.data() + out->notes[i].contourBegin);
    }
  });
  return out;
}

DisplayNotesPtr updateDisplayNotes(const DisplayNotes& previous, const Json& rawNotes, std::vector<std::size_t> changed,
                                   const ContourWindow& window) {
  // With a different length the old indices no longer name the same records, so nothing can be
  // reused.
  if (!rawNotes.is_array() || rawNotes.size() != previous.notes.size()) return buildDisplayNotes(rawNotes, window);
  const Json::array_t& records = *rawNotes.get_ptr<const Json::array_t*>();
  // The walk below advances one cursor through `changed`, so the indices must rise without
  // repeats. {7, 3, 7} becomes {3, 7}; a repeated 3 would hold the cursor there and hide the 7.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  while (!changed.empty() && changed.back() >= records.size()) changed.pop_back();

  std::shared_ptr<DisplayNotes> out(recycler().take().release(), [](DisplayNotes* d) { recycler().give(d); });
  out->contourWindow = window;
  // Copies the old contour offsets as well; the loop below resets them for every note before
  // giving out new ones.
  out->notes = previous.notes;
  std::vector<const Json::array_t*> changedContours(changed.size(), nullptr);
  for (std::size_t k = 0; k < changed.size(); ++k) {
    // Starts from defaults rather than the old note, so a key removed by the edit does not leave
    // its old value behind.
    DisplayNote fresh;
    const Json& record = records[changed[k]];
    if (record.is_object()) readRecord(record, fresh, changedContours[k]);
    out->notes[changed[k]] = fresh;
  }
  // Measured over the whole list, because a single moved note can break the order or change the
  // longest span.
  measureOrder(*out);

  // The window's contours: an unchanged note the last list carried is copied
  // from it, any other is read from its record.
  struct Source {
    // For an entry with values exactly one of the two pointers is set: `copied` into the previous
    // list's floats, `read` into a record's JSON array.
    std::size_t index;
    const float* copied;
    const Json::array_t* read;
  };
  // Sources are collected first and copied later, because the size of the new array is known only
  // after the walk.
  std::vector<Source> sources;
  std::size_t total = 0;
  std::size_t nextChanged = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool isChanged = nextChanged < changed.size() && changed[nextChanged] == i;
    // The cursor moves on before the window test, so an edited note outside the window does not
    // block the ones after it.
    const Json::array_t* read = isChanged ? changedContours[nextChanged++] : nullptr;
    DisplayNote& note = out->notes[i];
    note.contourBegin = 0;
    note.contourCount = 0;
    const double windowEnd = windowEndOf(note);
    if (!window.takes(note.startSec, windowEnd)) continue;
    const float* copied = nullptr;
    int count = 0;
    // An unchanged note has the same span as before, so the old window tells whether its contour
    // was read. If it was, a count of 0 means the record has none, and there is no need to look
    // again.
    if (!isChanged && previous.contourWindow.takes(note.startSec, windowEnd)) {
      const DisplayNote& before = previous.notes[i];
      copied = previous.contourCents.data() + before.contourBegin;
      count = before.contourCount;
    } else {
      // The note has just come into the window, or the previous list was built without contours
      // there.
      if (!isChanged) read = contourOf(records[i]);
      count = read ? static_cast<int>(read->size()) : 0;
    }
    if (count == 0) continue;
    note.contourBegin = static_cast<int>(total);
    note.contourCount = count;
    total += static_cast<std::size_t>(count);
    sources.push_back({i, copied, read});
  }
  out->contourCents.resize(total);
  for (const Source& source : sources) {
    const DisplayNote& note = out->notes[source.index];
    float* dst = out->contourCents.data() + note.contourBegin;
    if (source.copied) {
      std::memcpy(dst, source.copied, sizeof(float) * static_cast<std::size_t>(note.contourCount));
    } else {
      copyContour(*source.read, dst);
    }
  }
  return out;
}

ContourLinePtr buildContourLine(const Json& continuousXray) {
  auto out = std::make_shared<std::vector<ContourPoint>>();
  // The result is an empty line, not a null pointer, when the stem has none.
  if (!continuousXray.is_array()) return out;
  out->reserve(continuousXray.size());
  for (const Json& pair : continuousXray) out->push_back(ContourPoint::fromJson(pair));
  return out;
}

std::map<int, TuningClass> litKeys(const DisplayNotes& notes, double timeSec, std::optional<int> activeNoteIndex) {
  std::map<int, TuningClass> lit;
  auto light = [&](const DisplayNote& n) {
    if (n.isHidden()) return;
    // A muted note still lights its key, since only hidden notes are skipped. With two notes on
    // one key at +5 and −30 cents, the key takes the class of the second.
    const TuningClass cls = tuningClassOf(tuningDeviationCents(n));
    auto [it, inserted] = lit.emplace(n.displayMidi, cls);
    if (!inserted) it->second = worseTuning(it->second, cls);
  };
  // Narrows the pass to notes that can be sounding; the test inside the loop then checks each
  // one's real drawn end.
  const auto [first, last] = notes.indicesAround(timeSec, timeSec);
  for (int i = first; i < last; ++i) {
    const DisplayNote& n = notes.notes[i];
    if (activeNoteIndex && *activeNoteIndex == i) continue;  // lit below, wherever the playhead is
    if (n.startSec <= timeSec && timeSec <= n.drawnEndSec()) light(n);
  }
  // The index is checked because it comes from the caller and may not fit this list; a hidden note
  // stays dark even while dragged.
  if (activeNoteIndex && *activeNoteIndex >= 0 && *activeNoteIndex < static_cast<int>(notes.notes.size())) {
    light(notes.notes[*activeNoteIndex]);
  }
  return lit;
}

// The deviation is measured from the displayed key, not the recorded one. A pitch of 60.4 raised
// by 20 cents shows as 61 and reads −40. When X-Ray cents exist they replace the 0.4.
int tuningDeviationCents(const DisplayNote& note) {
  const double rounded = static_cast<double>(roundHalfAway(note.actualMidi));
  const double fraction = note.xrayCents ? *note.xrayCents / 100.0 : note.actualMidi - rounded;
  const double deviation =
      rounded + fraction + note.semitoneShift + note.centsShift / 100.0 - static_cast<double>(note.displayMidi);
  return static_cast<int>(roundHalfAway(deviation * 100.0));
}

// Limits belong to the better class: 10 is in tune, 11 and 25 are moderate, 26 is off, and the
// sign does not matter.
TuningClass tuningClassOf(int deviationCents) {
  const int magnitude = std::abs(deviationCents);
  if (magnitude <= 10) return TuningClass::inTune;
  if (magnitude <= 25) return TuningClass::moderate;
  return TuningClass::off;
}

QColor tuningColor(TuningClass cls) {
  switch (cls) {
    case TuningClass::inTune: return palette::kLightBlueAccent;
    case TuningClass::moderate: return palette::kAmberAccent;
    case TuningClass::off: return palette::kRedAccent;
  }
  return palette::kLightBlueAccent;
}

// Compares the enum's underlying values, so TuningClass must stay declared from best to worst.
TuningClass worseTuning(TuningClass a, TuningClass b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

QString midiNoteName(int midi) {
  static const char* const kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // The remainder of a negative number is negative in C++; adding 12 keeps the index within the
  // table, so −1 gives 11.
  const int pitchClass = ((midi % 12) + 12) % 12;
  return QString::fromLatin1(kNames[pitchClass]) + QString::number(midi / 12 - 1);
}

QString deviationLabel(int deviationCents) {
  if (deviationCents > 0) return QStringLiteral("+%1¢").arg(deviationCents);
  if (deviationCents == 0) return QStringLiteral("±0¢");
  // The number brings its own minus sign.
  return QStringLiteral("%1¢").arg(deviationCents);
}

QString noteLabel(const DisplayNote& note) {
  // The mark follows pitch edits only; a changed time ratio or vibrato scale does not set it. A
  // pitch of 60.12 raised one semitone reads "* C#4 +12¢".
  QString label = note.isEdited() ? QStringLiteral("* ") : QString();
  label += midiNoteName(note.displayMidi);
  label += QLatin1Char(' ');
  label += deviationLabel(tuningDeviationCents(note));
  return label;
}

bool isBlackKey(int midi) {
  switch (((midi % 12) + 12) % 12) {
    case 1:
    case 3:
    case 6:
    case 8:
    case 10: return true;
    default: return false;
  }
}

}  // namespace tonvik::timeline
