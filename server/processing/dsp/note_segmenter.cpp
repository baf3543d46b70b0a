#include "dsp/note_segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tonvik::dsp {

namespace {

struct Span {
  std::size_t from = 0;  // first frame
  std::size_t to = 0;    // one past the last frame
  std::size_t size() const { return to - from; }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(mid), values.end());
  double m = values[mid];
  if (values.size() % 2 == 0) {
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(mid));
    m = 0.5 * (m + lower);
  }
  return m;
}

std::size_t framesOf(double sec, double hopSec) {
  return static_cast<std::size_t>(std::max(0.0, std::round(sec / hopSec)));
}

// Voiced stretches; unvoiced dropouts up to maxGap frames stay inside.
std::vector<Span> voicedRuns(const std::vector<PitchFrame>& frames, std::size_t maxGap) {
  std::vector<Span> runs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].voiced) continue;
    if (!runs.empty() && i - runs.back().to <= maxGap)
      runs.back().to = i + 1;
    else
      runs.push_back({i, i + 1});
  }
  return runs;
}

// Where a new syllable starts inside a voiced stretch: the level falls into a
// dip and rises again. The cut is at the dip's floor (where the fall comes
// within a tenth of the depth of the lowest level): a liquid or a nasal
// starts its note where the level falls, a stop at its release where it
// rises, and the floor lies between the two.
std::vector<std::size_t> syllableCuts(const SyllableEvidence& evidence, Span run, const NoteSegmenterConfig& config,
                                      double hopSec) {
  std::vector<std::size_t> cuts;
  const std::vector<double>& levelsDb = evidence.levelsDb;
  if (levelsDb.empty() || run.size() < 3) return cuts;
  const bool hasShape = evidence.shapeChangeDb.size() == levelsDb.size();
  const std::size_t span = std::max<std::size_t>(2, framesOf(config.dipSpanSec, hopSec));
  // Three-frame mean against single-frame flicker.
  std::vector<double> level(run.size());
  for (std::size_t k = 0; k < run.size(); ++k) {
    const std::size_t i = run.from + k;
    const std::size_t lo = std::max(run.from, i - (i > 0 ? 1 : 0)), hi = std::min(run.to - 1, i + 1);
    double sum = 0.0;
    for (std::size_t j = lo; j <= hi; ++j) sum += levelsDb[j];
    level[k] = sum / static_cast<double>(hi - lo + 1);
  }
  for (std::size_t k = 1; k + 1 < level.size(); ++k) {
    const std::size_t left = k > span ? k - span : 0, right = std::min(level.size() - 1, k + span);
    const std::size_t nearLeft = k > span / 2 ? k - span / 2 : 0, nearRight = std::min(level.size() - 1, k + span / 2);
    bool lowest = true;
    for (std::size_t j = nearLeft; j <= nearRight && lowest; ++j)
      if (level[j] < level[k] || (j < k && level[j] == level[k])) lowest = false;
    if (!lowest) continue;
    const double leftPeak =
        *std::max_element(level.begin() + static_cast<long>(left), level.begin() + static_cast<long>(k));
    const double rightPeak =
        *std::max_element(level.begin() + static_cast<long>(k + 1), level.begin() + static_cast<long>(right + 1));
    const double depth = std::min(leftPeak, rightPeak) - level[k];
    if (depth < config.minShapedDipDb) continue;
    if (depth < config.minDipDb) {
      if (!hasShape) continue;
      const double change = *std::max_element(evidence.shapeChangeDb.begin() + static_cast<long>(run.from + left),
                                              evidence.shapeChangeDb.begin() + static_cast<long>(run.from + right + 1));
      if (change < config.minShapeChangeDb) continue;
    }
    std::size_t cut = k;
    while (cut > left && level[cut - 1] < level[k] + 0.1 * depth) --cut;
    cuts.push_back(run.from + cut);
  }
  // Two dips closer than a syllable are one consonant cluster (the coda of
  // one syllable, the onset of the next): the boundary is in its middle.
  const std::size_t cluster = framesOf(config.minSyllableSec, hopSec);
  std::vector<std::size_t> merged;
  for (std::size_t c : cuts) {
    if (!merged.empty() && c - merged.back() < cluster)
      merged.back() = (merged.back() + c) / 2;
    else
      merged.push_back(c);
  }
  // Nor is a stretch that short at either end of the voice a syllable of its own.
  std::erase_if(merged, [&](std::size_t c) { return c < run.from + cluster || c + cluster > run.to; });
  return merged;
}

// Cuts [from, to) into notes of constant pitch: the minimum over all cuttings
// of (cost per note + squared deviation of the voiced frames from each note's
// mean), each note at least minFrames long.
std::vector<Span> pitchNotes(const std::vector<PitchFrame>& frames, Span piece, std::size_t minFrames,
                             double costPerNote) {
  const std::size_t n = piece.size();
  if (n < 2 * minFrames) return {piece};
  std::vector<double> s1(n + 1, 0.0), s2(n + 1, 0.0), count(n + 1, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const PitchFrame& f = frames[piece.from + k];
    const double w = f.voiced ? 1.0 : 0.0;
    s1[k + 1] = s1[k] + w * f.midi;
    s2[k + 1] = s2[k] + w * f.midi * f.midi;
    count[k + 1] = count[k] + w;
  }
  auto deviation = [&](std::size_t a, std::size_t b) {
    const double c = count[b] - count[a];
    if (c <= 0.0) return 0.0;
    const double sum = s1[b] - s1[a];
    return std::max(0.0, s2[b] - s2[a] - sum * sum / c);
  };
  // Notes longer than this are cut for pitch only at a cost of n*maxLength work;
  // twelve seconds of one held pitch is past any sung note.
  const std::size_t maxLength = std::max<std::size_t>(2 * minFrames, 2048);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> best(n + 1, inf);
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0.0;
  for (std::size_t j = minFrames; j <= n; ++j) {
    const std::size_t lowest = j > maxLength ? j - maxLength : 0;
    for (std::size_t i = lowest; i + minFrames <= j; ++i) {
      if (best[i] == inf) continue;
      const double total = best[i] + costPerNote + deviation(i, j);
      if (total < best[j]) {
        best[j] = total;
        from[j] = i;
      }
    }
  }
  if (best[n] == inf) return {piece};
  std::vector<Span> notes;
  for (std::size_t j = n; j > 0; j = from[j]) notes.push_back({piece.from + from[j], piece.from + j});
  std::reverse(notes.begin(), notes.end());
  return notes;
}

double pitchOfNote(const std::vector<PitchFrame>& frames, Span note, double hopSec, const NoteSegmenterConfig& config);

// The cutting above puts a boundary where the squared deviation is least,
// which a deep vibrato pulls towards one of its swings. The moment of the
// change is where the track, averaged over a short window (about one period
// of a fast vibrato), has covered a set share of the way to the next note:
// the average damps the vibrato and keeps a step where it is, and a share
// under one half puts the boundary where a glide starts rather than in its
// middle, since a note begins when the voice sets off towards it.
void placePitchBoundaries(const std::vector<PitchFrame>& frames, std::vector<Span>& notes, double hopSec,
                          const NoteSegmenterConfig& config) {
  const std::size_t half = std::max<std::size_t>(1, framesOf(config.boundaryWindowSec / 2.0, hopSec));
  const std::size_t keep = std::max<std::size_t>(1, framesOf(config.minNoteSec, hopSec));
  for (std::size_t k = 0; k + 1 < notes.size(); ++k) {
    Span& a = notes[k];
    Span& b = notes[k + 1];
    const double from = pitchOfNote(frames, a, hopSec, config), to = pitchOfNote(frames, b, hopSec, config);
    const double target = from + config.changeCrossingShare * (to - from);
    const bool rising = to > from;
    auto averageAt = [&](std::size_t centre) {
      double sum = 0.0, count = 0.0;
      const std::size_t lo = std::max(a.from, centre > half ? centre - half : 0), hi = std::min(b.to, centre + half);
      for (std::size_t i = lo; i < hi; ++i)
        if (frames[i].voiced) sum += frames[i].midi, count += 1.0;
      return count > 0.0 ? sum / count : target;
    };
    const std::size_t lo = std::max(a.from + keep, b.from > half ? b.from - half : 0);
    const std::size_t hi = std::min(b.to > keep ? b.to - keep : 0, b.from + half);
    std::size_t best = b.from, bestDistance = std::numeric_limits<std::size_t>::max();
    for (std::size_t t = lo; t < hi; ++t) {
      const bool before = rising ? averageAt(t) < target : averageAt(t) > target;
      const bool after = rising ? averageAt(t + 1) >= target : averageAt(t + 1) <= target;
      const std::size_t distance = t + 1 > b.from ? t + 1 - b.from : b.from - (t + 1);
      if (before && after && distance < bestDistance) best = t + 1, bestDistance = distance;
    }
    a.to = best;
    b.from = best;
  }
}

double pitchOfNote(const std::vector<PitchFrame>& frames, Span note, double hopSec, const NoteSegmenterConfig& config) {
  std::vector<std::size_t> voiced;
  for (std::size_t i = note.from; i < note.to; ++i)
    if (frames[i].voiced) voiced.push_back(i);
  if (voiced.empty()) return 0.0;
  // Vibrato-free track: a mean over about one vibrato period, inside the note only.
  const std::size_t half = framesOf(config.vibratoSmoothSec / 2.0, hopSec);
  std::vector<double> prefix(voiced.size() + 1, 0.0);
  for (std::size_t k = 0; k < voiced.size(); ++k) prefix[k + 1] = prefix[k] + frames[voiced[k]].midi;
  // The stable part leaves out the glide in and the release.
  const std::size_t lead = std::min(voiced.size() / 4, framesOf(0.07, hopSec));
  const std::size_t tail = std::min(voiced.size() * 15 / 100, framesOf(0.04, hopSec));
  std::vector<double> stable;
  for (std::size_t k = lead; k + tail < voiced.size(); ++k) {
    const std::size_t lo = k > half ? k - half : 0, hi = std::min(voiced.size(), k + half + 1);
    stable.push_back((prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
  }
  if (stable.empty())
    for (std::size_t i : voiced) stable.push_back(frames[i].midi);
  return median(stable);
}

// A short stretch whose pitch lies between its neighbours' is the voice
// moving from one note to the next, not a note: each neighbour takes the
// half nearer to it, so the boundary falls in the middle of the move. A short
// stretch with a neighbour on one side only (at the edge of the voice, or
// against a syllable cut) is the voice arriving at that note or leaving it
// (a scoop, the half of a glide, a release), and joins it. Syllable cuts stay
// where they are.
void absorbTransitions(const std::vector<PitchFrame>& frames, std::vector<Span>& spans,
                       const std::vector<std::size_t>& cuts, double hopSec, const NoteSegmenterConfig& config) {
  auto isCut = [&](std::size_t frame) { return std::binary_search(cuts.begin(), cuts.end(), frame); };
  const std::size_t longest = framesOf(config.maxTransitionSec, hopSec);
  for (bool changed = true; changed && spans.size() > 1;) {
    changed = false;
    for (std::size_t k = 0; k < spans.size() && !changed; ++k) {
      if (spans[k].size() > longest) continue;
      const double own = pitchOfNote(frames, spans[k], hopSec, config);
      const bool hasBefore = k > 0 && spans[k - 1].to == spans[k].from && !isCut(spans[k].from);
      const bool hasAfter = k + 1 < spans.size() && spans[k + 1].from == spans[k].to && !isCut(spans[k].to);
      const double before = hasBefore ? pitchOfNote(frames, spans[k - 1], hopSec, config) : own;
      const double after = hasAfter ? pitchOfNote(frames, spans[k + 1], hopSec, config) : own;
      auto between = [&](double a, double b) {
        return std::min(a, b) + config.transitionMarginSemis < own &&
               own < std::max(a, b) - config.transitionMarginSemis;
      };
      if (hasBefore && hasAfter && between(before, after)) {
        const std::size_t middle = spans[k].from + spans[k].size() / 2;
        spans[k - 1].to = middle;
        spans[k + 1].from = middle;
      } else if (hasBefore && !hasAfter) {
        spans[k - 1].to = spans[k].to;  // the voice leaving the note at its end
      } else if (hasAfter && !hasBefore) {
        spans[k + 1].from = spans[k].from;  // the voice arriving at the note
      } else {
        continue;
      }
      spans.erase(spans.begin() + static_cast<long>(k));
      changed = true;
    }
  }
}

}  // namespace

std::vector<DetectedNote> segmentNotes(const std::vector<PitchFrame>& frames, double hopSec,
                                       const NoteSegmenterConfig& config, const SyllableEvidence& given) {
  std::vector<DetectedNote> notes;
  if (frames.empty() || hopSec <= 0.0) return notes;
  static const SyllableEvidence kNone;
  const SyllableEvidence& evidence = given.levelsDb.size() == frames.size() ? given : kNone;
  const std::vector<double>& levels = evidence.levelsDb;
  const std::size_t minNote = std::max<std::size_t>(1, framesOf(config.minNoteSec, hopSec));
  const std::size_t minPitchNote = std::max<std::size_t>(1, framesOf(config.minPitchNoteSec, hopSec));
  const double costPerNote = config.splitCostSemi2Sec / hopSec;
  const std::size_t lead = framesOf(config.consonantLeadSec, hopSec);
  std::size_t previousEnd = 0;

  for (const Span run : voicedRuns(frames, framesOf(config.maxGapSec, hopSec))) {
    std::vector<Span> spans;
    std::size_t pieceFrom = run.from;
    auto cuts = syllableCuts(evidence, run, config, hopSec);
    cuts.push_back(run.to);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t cut : cuts) {
      if (cut <= pieceFrom) continue;
      auto notesOfPiece = pitchNotes(frames, {pieceFrom, cut}, minPitchNote, costPerNote);
      placePitchBoundaries(frames, notesOfPiece, hopSec, config);
      spans.insert(spans.end(), notesOfPiece.begin(), notesOfPiece.end());
      pieceFrom = cut;
    }
    // Too short to be a note: join the neighbour nearer in pitch.
    for (bool merged = true; merged && spans.size() > 1;) {
      merged = false;
      for (std::size_t k = 0; k < spans.size(); ++k) {
        if (spans[k].size() >= minNote) continue;
        std::size_t into = k == 0 ? 1 : k - 1;
        if (k > 0 && k + 1 < spans.size()) {
          const double own = pitchOfNote(frames, spans[k], hopSec, config);
          const double before = pitchOfNote(frames, spans[k - 1], hopSec, config);
          const double after = pitchOfNote(frames, spans[k + 1], hopSec, config);
          into = std::abs(after - own) < std::abs(before - own) ? k + 1 : k - 1;
        }
        spans[into] = {std::min(spans[into].from, spans[k].from), std::max(spans[into].to, spans[k].to)};
        spans.erase(spans.begin() + static_cast<long>(k));
        merged = true;
        break;
      }
    }
    absorbTransitions(frames, spans, cuts, hopSec, config);
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const Span s = spans[k];
      if (s.size() < minNote) continue;
      double peakRms = 0.0;
      for (std::size_t i = s.from; i < s.to; ++i) peakRms = std::max(peakRms, frames[i].rms);
      std::size_t start = s.from;
      // A note after a gap begins with its consonant, before the voice does.
      // A gap shorter than a consonant lead is the consonant between two
      // syllables, and the boundary is its middle; after a longer one the
      // note takes the sound that leads into its voice.
      if (k == 0 && !notes.empty() && s.from - previousEnd <= lead) {
        start =
            previousEnd + static_cast<std::size_t>(config.gapOnsetShare * static_cast<double>(s.from - previousEnd));
      } else if (k == 0 && !levels.empty()) {
        double peakDb = -120.0;
        for (std::size_t i = s.from; i < s.to; ++i) peakDb = std::max(peakDb, levels[i]);
        // ... and that sound stands clear of the quiet before it.
        double quietDb = peakDb;
        for (std::size_t i = std::max(previousEnd, s.from > 2 * lead ? s.from - 2 * lead : 0); i < s.from; ++i)
          quietDb = std::min(quietDb, levels[i]);
        const double floorDb = std::max(peakDb + config.consonantFloorDb, quietDb + config.consonantAboveQuietDb);
        while (start > previousEnd && s.from - (start - 1) <= lead && !frames[start - 1].voiced &&
               levels[start - 1] >= floorDb)
          --start;
      }
      DetectedNote note;
      note.startSec = frames[start].timeSec;
      note.endSec = frames[s.to - 1].timeSec + hopSec;
      note.midi = pitchOfNote(frames, s, hopSec, config);
      note.amplitude = std::clamp(peakRms * std::sqrt(2.0), 0.0, 1.0);
      notes.push_back(note);
      previousEnd = s.to;
    }
  }
  if (config.minSalienceDb < 0.0) {
    const double ratio = std::pow(10.0, config.minSalienceDb / 20.0);
    std::vector<DetectedNote> salient;
    for (const DetectedNote& note : notes) {
      double loudest = note.amplitude;
      for (const DetectedNote& other : notes)
        if (std::abs(other.startSec - note.startSec) <= config.salienceSpanSec)
          loudest = std::max(loudest, other.amplitude);
      if (note.amplitude >= loudest * ratio) salient.push_back(note);
    }
    notes = std::move(salient);
  }
  // Within a phrase the consonant between two syllables belongs to the sung line: a note lasts until the next begins.
  for (std::size_t k = 0; k + 1 < notes.size(); ++k)
    if (notes[k + 1].startSec - notes[k].endSec <= config.legatoGapSec) notes[k].endSec = notes[k + 1].startSec;
  return notes;
}

}  // namespace tonvik::dsp
