#include "dsp/stem_analysis.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "dsp/note_segmenter.h"
#include "dsp/onset_detector.h"
#include "dsp/pitch_tracker.h"
#include "dsp/rms_envelope.h"
#include "dsp/stem_catalog.h"

namespace tonvik::dsp {

namespace {

int drumMidiAt(const std::string& base, const std::vector<float>& mono, int sampleRateHz, double timeSec) {
  const auto info = lookupStem(base);
  if (base != "drums") return info ? info->drumMidi : 38;
  // For the whole kit, name the hit after the band that carries most of its
  // first 40 ms: lows for a kick, highs for a hi-hat, the middle for a snare.
  const auto from = static_cast<std::size_t>(std::max(0.0, timeSec * sampleRateHz));
  const auto to = std::min(mono.size(), from + static_cast<std::size_t>(0.04 * sampleRateHz));
  const double lowCoeff = 1.0 - std::exp(-2.0 * M_PI * 150.0 / sampleRateHz);
  const double highCoeff = 1.0 - std::exp(-2.0 * M_PI * 4000.0 / sampleRateHz);
  double lowState = 0.0, highState = 0.0, low = 0.0, high = 0.0, total = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    lowState += lowCoeff * (mono[i] - lowState);
    highState += highCoeff * (mono[i] - highState);
    const double highPart = mono[i] - highState;
    low += lowState * lowState;
    high += highPart * highPart;
    total += static_cast<double>(mono[i]) * mono[i];
  }
  if (total <= 0.0) return 38;
  if (low / total > 0.5) return 36;
  if (high / total > 0.5) return 42;
  return 38;
}

}  // namespace

HeldSpan heldSpan(double startSec, double endSec) {
  const double length = endSec - startSec;
  return {startSec + std::min(0.07, 0.25 * length), endSec - std::min(0.04, 0.15 * length)};
}

std::pair<std::size_t, std::size_t> heldFrames(std::size_t frameCount, double hopSec, double startSec, double endSec) {
  const HeldSpan held = heldSpan(startSec, endSec);
  const auto first = std::min(frameCount, static_cast<std::size_t>(std::max(0.0, std::ceil(held.fromSec / hopSec))));
  const auto last = std::min(frameCount, static_cast<std::size_t>(std::max(0.0, std::floor(held.toSec / hopSec))));
  return {first, std::max(first, last)};
}

double partialIntervalSemis(double aboveSemis) {
  // The guide's grid is 20 cents, and a vibrato read a little late moves the two apart by a few tens more.
  constexpr double kToleranceSemis = 0.5;
  for (double partial : {12.0, 12.0 * std::log2(3.0), 24.0})
    if (std::abs(aboveSemis - partial) <= kToleranceSemis) return partial;
  return 0.0;
}

double notePitchConfidence(const std::vector<PitchFrame>& frames, double hopSec, double startSec, double endSec,
                           double midi) {
  // The attack slides into the pitch and the release away from it: neither says whether the pitch was heard.
  const auto [first, last] = heldFrames(frames.size(), hopSec, startSec, endSec);
  if (first >= last) return 0.0;
  double heard = 0.0;
  for (std::size_t i = first; i < last; ++i)
    if (frames[i].voiced && std::abs(frames[i].midi - midi) <= 1.0) heard += frames[i].voicedProbability;
  return std::clamp(heard / static_cast<double>(last - first), 0.0, 1.0);
}

double voiceAgreement(const VoiceTrack& voice, double startSec, double endSec, double midi) {
  const HeldSpan held = heldSpan(startSec, endSec);
  const double step = 1.0 / voice.framesPerSec;
  int frames = 0, agreeing = 0;
  for (double t = held.fromSec; t < held.toSec; t += step) {
    ++frames;
    const double f0 = voice.f0At(t);
    if (f0 > 0.0 && std::abs(hzToMidi(f0) - midi) <= 1.0) ++agreeing;
  }
  return frames > 0 ? static_cast<double>(agreeing) / frames : 0.0;
}

std::size_t correctPartialsByVoice(std::vector<PitchFrame>& frames, const VoiceTrack& voice) {
  std::size_t moved = 0;
  for (auto& frame : frames) {
    if (!frame.voiced) continue;
    const double f0 = voice.f0At(frame.timeSec);
    if (f0 <= 0.0) continue;
    const double partial = partialIntervalSemis(frame.midi - hzToMidi(f0));
    if (partial == 0.0) continue;
    frame.midi -= partial;
    ++moved;
  }
  return moved;
}

server::Result<StemPitchTrack> trackStemPitch(const std::string& stemKey, const std::vector<float>& mono,
                                              int sampleRateHz, StemOrigin origin, const VoiceTrack* voice) {
  const auto info = lookupStem(stemKey);
  if (!info) return server::Error{"unknown stem \"" + stemKey + "\""};
  if (!info->hasPitchedNotes) return server::Error{"stem \"" + stemKey + "\" has no pitch"};
  PitchTrackerConfig pitch;
  pitch.minFreqHz = info->minPitchHz;
  pitch.maxFreqHz = info->maxPitchHz;
  pitch.hopSec = kPitchHopSec;
  // What a separation leaves between the phrases lies 20 dB and more below them.
  if (origin == StemOrigin::SeparatedFromMix) pitch.localFloorDb = -20.0;
  // Integer lags are too coarse for high fundamentals at the analysis rate;
  // high-register instruments are tracked at the full rate instead.
  std::vector<float> fullRate;
  int trackRateHz = sampleRateHz;
  if (info->minPitchHz >= 150.0 && info->maxPitchHz > 1500.0 && sampleRateHz < kServiceSampleRateHz) {
    auto converted = resampleMono(mono, sampleRateHz, kServiceSampleRateHz);
    if (!converted) return converted.error();
    fullRate = std::move(converted.value());
    trackRateHz = kServiceSampleRateHz;
  }
  const std::vector<float>& tracked = fullRate.empty() ? mono : fullRate;
  StemPitchTrack track;
  track.hopSec = pitch.hopSec;
  track.frames = trackPitch(tracked, trackRateHz, pitch);
  if (voice) correctPartialsByVoice(track.frames, *voice);
  track.syllables.levelsDb = frameLevelsDb(tracked, trackRateHz, pitch.hopSec, track.frames.size());
  track.syllables.shapeChangeDb = spectralShapeChange(tracked, trackRateHz, pitch.hopSec, track.frames.size());
  return track;
}

server::Result<StemAnalysis> analyzeStem(const std::string& stemKey, const std::vector<float>& mono, int sampleRateHz,
                                         StemOrigin origin, const VoiceTrack* voice) {
  const auto info = lookupStem(stemKey);
  if (!info) return server::Error{"unknown stem \"" + stemKey + "\""};
  StemAnalysis analysis;
  analysis.rmsEnvelope = rmsEnvelope(mono, sampleRateHz, kEnvelopeValuesPerSec);
  if (info->hasPitchedNotes) {
    auto track = trackStemPitch(stemKey, mono, sampleRateHz, origin, voice);
    if (!track) return track.error();
    NoteSegmenterConfig segmenter;
    // The accompaniment a separation leaves between the phrases lies 15 dB and more below them.
    if (origin == StemOrigin::SeparatedFromMix) {
      segmenter.minSalienceDb = -12.0;
      // Drum hits and the accompaniment's chord changes leak into a separated stem as dips of a few dB and
      // changes of timbre inside a held note; there only a deeper dip is a singer's consonant.
      segmenter.minDipDb = 8.0;
      segmenter.minShapedDipDb = 6.0;
      segmenter.minShapeChangeDb = 8.0;
    }
    for (const auto& n : segmentNotes(track->frames, track->hopSec, segmenter, track->syllables)) {
      double confidence = notePitchConfidence(track->frames, track->hopSec, n.startSec, n.endSec, n.midi);
      if (voice && !voice->f0Hz.empty())
        confidence = std::min(confidence, voiceAgreement(*voice, n.startSec, n.endSec, n.midi));
      analysis.notes.push_back({n.startSec, n.endSec, n.midi, n.amplitude, false, confidence});
    }
  } else {
    const std::string base = stemBaseType(stemKey);
    const auto onsets = detectOnsets(mono, sampleRateHz, OnsetConfig{});
    for (std::size_t i = 0; i < onsets.size(); ++i) {
      NoteEvent hit;
      hit.isDrumHit = true;
      hit.startSec = onsets[i].timeSec;
      const double next = i + 1 < onsets.size() ? onsets[i + 1].timeSec : hit.startSec + 0.1;
      hit.endSec = std::min(hit.startSec + 0.1, next);
      hit.midi = drumMidiAt(base, mono, sampleRateHz, hit.startSec);
      const auto from = static_cast<std::size_t>(hit.startSec * sampleRateHz);
      const auto to = std::min(mono.size(), from + static_cast<std::size_t>(0.05 * sampleRateHz));
      float peak = 0.0f;
      for (std::size_t s = from; s < to; ++s) peak = std::max(peak, std::abs(mono[s]));
      hit.amplitude = std::clamp(static_cast<double>(peak), 0.0, 1.0);
      analysis.notes.push_back(hit);
    }
  }
  return analysis;
}

server::Result<std::unique_ptr<StemFileSink>> StemFileSink::open(const std::string& path, AudioFileFormat format,
                                                                 int sampleRateHz, int channelCount) {
  auto writer = AudioFileWriter::open(path, format, sampleRateHz, channelCount);
  if (!writer) return writer.error();
  std::unique_ptr<StemFileSink> sink(new StemFileSink());
  sink->writer_ = std::move(writer.value());
  sink->channelCount_ = channelCount;
  sink->monoPath_ = path + ".mono.part";
  sink->monoFile_ = std::fopen(sink->monoPath_.c_str(), "wb");
  if (!sink->monoFile_) return server::Error{"cannot write the analysis copy of " + path};
  if (sampleRateHz != kAnalysisRateHz) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    sink->resampler_ = soxr_create(sampleRateHz, kAnalysisRateHz, 1, &err, &io, &quality, nullptr);
    if (err) return server::Error{std::string("resampler: ") + err};
  }
  return sink;
}

StemFileSink::~StemFileSink() {
  if (resampler_) soxr_delete(static_cast<soxr_t>(resampler_));
  if (monoFile_) std::fclose(monoFile_);
  if (!monoPath_.empty()) std::remove(monoPath_.c_str());
}

server::Status StemFileSink::spill() {
  if (mono_.empty()) return server::Done{};
  if (!monoFile_ || std::fwrite(mono_.data(), sizeof(float), mono_.size(), monoFile_) != mono_.size())
    return server::Error{"cannot write the analysis copy (disk full?)"};
  monoSamples_ += mono_.size();
  mono_.clear();
  return server::Done{};
}

server::Result<std::vector<float>> StemFileSink::takeAnalysisMono() {
  if (!finished_) return server::Error{"the stem is not finished"};
  if (monoPath_.empty()) return server::Error{"the analysis copy was taken already"};
  std::vector<float> mono(monoSamples_);
  std::FILE* in = std::fopen(monoPath_.c_str(), "rb");
  const bool read = in && std::fread(mono.data(), sizeof(float), mono.size(), in) == mono.size();
  if (in) std::fclose(in);
  std::remove(monoPath_.c_str());
  monoPath_.clear();
  if (!read) return server::Error{"cannot read the analysis copy back"};
  return mono;
}

server::Status StemFileSink::write(const float* const* planar, std::size_t frameCount) {
  auto st = writer_->write(planar, frameCount);
  if (!st) return st;
  block_.resize(frameCount);
  const float scale = 1.0f / static_cast<float>(channelCount_);
  for (std::size_t i = 0; i < frameCount; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channelCount_; ++c) sum += planar[c][i];
    block_[i] = sum * scale;
    monoSquares_ += static_cast<double>(block_[i]) * block_[i];
  }
  monoFrames_ += frameCount;
  // Whole blocks of the copy go to its file; only the last part of one is held.
  constexpr std::size_t kSpillSamples = 1 << 16;
  if (!resampler_) {
    mono_.insert(mono_.end(), block_.begin(), block_.end());
    return mono_.size() >= kSpillSamples ? spill() : server::Done{};
  }
  std::size_t offset = 0;
  while (offset < frameCount) {
    const std::size_t room = (frameCount - offset) / 2 + 256;
    const std::size_t before = mono_.size();
    mono_.resize(before + room);
    std::size_t consumed = 0, produced = 0;
    const soxr_error_t err = soxr_process(static_cast<soxr_t>(resampler_), block_.data() + offset, frameCount - offset,
                                          &consumed, mono_.data() + before, room, &produced);
    mono_.resize(before + produced);
    if (err) return server::Error{std::string("resampler: ") + err};
    offset += consumed;
    if (consumed == 0 && produced == 0) break;
  }
  return mono_.size() >= kSpillSamples ? spill() : server::Done{};
}

server::Status StemFileSink::finish() {
  if (resampler_) {
    for (;;) {
      const std::size_t before = mono_.size();
      mono_.resize(before + 4096);
      std::size_t produced = 0;
      soxr_process(static_cast<soxr_t>(resampler_), nullptr, 0, nullptr, mono_.data() + before, 4096, &produced);
      mono_.resize(before + produced);
      if (produced == 0) break;
    }
    soxr_delete(static_cast<soxr_t>(resampler_));
    resampler_ = nullptr;
  }
  auto spilled = spill();
  if (!spilled) return spilled;
  if (std::fclose(monoFile_) != 0) {
    monoFile_ = nullptr;
    return server::Error{"cannot write the analysis copy (disk full?)"};
  }
  monoFile_ = nullptr;
  finished_ = true;
  return writer_->close();
}

}  // namespace tonvik::dsp
