#include "dsp/note_segmenter.h"

#include <algorithm>
#include <cmath>

namespace tonvik::dsp {

namespace {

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

class Builder {
 public:
  Builder(const std::vector<PitchFrame>& frames, double hopSec, const NoteSegmenterConfig& config)
      : frames_(frames), hopSec_(hopSec), config_(config) {}

  void open(std::size_t first) {
    inNote_ = true;
    startFrame_ = first;
    glideFrames_ = 0;
    pitches_.clear();
    peakRms_ = 0.0;
  }
  void add(std::size_t i) {
    pitches_.push_back(frames_[i].midi);
    peakRms_ = std::max(peakRms_, frames_[i].rms);
  }
  void close(std::size_t endFrame) {  // endFrame is one past the last frame of the note
    if (!inNote_) return;
    inNote_ = false;
    const double startSec = frames_[startFrame_].timeSec;
    const double endSec = startSec + static_cast<double>(endFrame - startFrame_) * hopSec_;
    if (endSec - startSec < config_.minNoteSec || pitches_.empty()) return;
    DetectedNote note;
    note.startSec = startSec;
    note.endSec = endSec;
    note.midi = median(pitches_);
    note.amplitude = std::clamp(peakRms_ * std::sqrt(2.0), 0.0, 1.0);
    notes_.push_back(note);
  }
  // Pitch the note is held at. A note that glided in from the previous one
  // skips its glide frames, which would otherwise drag the reference along.
  double reference() const {
    if (pitches_.size() <= glideFrames_) return median(pitches_);
    return median(std::vector<double>(pitches_.begin() + static_cast<long>(glideFrames_), pitches_.end()));
  }
  void setGlideFrames(std::size_t frames) { glideFrames_ = frames; }
  bool inNote() const { return inNote_; }
  std::vector<DetectedNote> take() { return std::move(notes_); }

 private:
  const std::vector<PitchFrame>& frames_;
  double hopSec_;
  const NoteSegmenterConfig& config_;
  bool inNote_ = false;
  std::size_t startFrame_ = 0;
  std::size_t glideFrames_ = 0;
  std::vector<double> pitches_;
  double peakRms_ = 0.0;
  std::vector<DetectedNote> notes_;
};

}  // namespace

std::vector<DetectedNote> segmentNotes(const std::vector<PitchFrame>& frames, double hopSec,
                                       const NoteSegmenterConfig& config) {
  Builder note(frames, hopSec, config);
  const auto persistFrames = static_cast<std::size_t>(std::max(1.0, std::round(config.persistSec / hopSec)));
  const auto maxGapFrames = static_cast<std::size_t>(std::max(0.0, std::round(config.maxGapSec / hopSec)));
  std::vector<std::size_t> pending;  // voiced frames that left the note's pitch
  std::size_t gap = 0;
  std::size_t lastVoiced = 0;
  double reference = 0.0;

  for (std::size_t i = 0; i < frames.size(); ++i) {
    const PitchFrame& f = frames[i];
    if (!f.voiced) {
      if (note.inNote() && ++gap > maxGapFrames) {
        for (std::size_t p : pending) note.add(p);
        pending.clear();
        note.close(lastVoiced + 1);
      }
      continue;
    }
    gap = 0;
    lastVoiced = i;
    if (!note.inNote()) {
      note.open(i);
      note.add(i);
      reference = f.midi;
      continue;
    }
    if (std::abs(f.midi - reference) > config.jumpSemitones) {
      pending.push_back(i);
      if (pending.size() >= persistFrames) {
        const std::size_t splitAt = pending.front();
        note.close(splitAt);
        note.open(splitAt);
        for (std::size_t p : pending) note.add(p);
        note.setGlideFrames(pending.size() * 2 / 3);
        pending.clear();
        reference = note.reference();
      }
    } else {
      for (std::size_t p : pending) note.add(p);
      pending.clear();
      note.add(i);
      reference = note.reference();
    }
  }
  if (note.inNote()) {
    for (std::size_t p : pending) note.add(p);
    note.close(lastVoiced + 1);
  }
  return note.take();
}

}  // namespace tonvik::dsp
