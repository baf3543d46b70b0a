/*
 * Shapes analysis results into the JSON answers for rhythm and for the detector report, and
 * encodes bytes as base64. The signal work is done in dsp; here values are rounded, scaled,
 * thinned out and put into words. The two answers are independent of each other and no state is
 * kept between calls. Both carry a "status" field, and a rhythm analysis without bars is answered
 * as an error.
 */
#include "service/forensics.h"

#include <algorithm>
#include <cmath>

#include <openssl/evp.h>

#include "dsp/rms_envelope.h"

namespace tonvik::processing {

using nlohmann::json;

namespace {

// The scale is ten to the number of decimals kept: 123.456 with 100 becomes 12346 / 100 = 123.46.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters, so 5 bytes need 8. EVP_EncodeBlock
  // also writes a closing zero after them, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The count written excludes that zero; a negative result would turn into a huge size without
  // the limit.
  out.resize(static_cast<std::size_t>(std::max(0, written)));
  return out;
}

// Bars decide success: beats without any bar still give the error answer. bar_lines and tempo_map
// are filled in the same loop, so they have equal length and order.
json rhythmAnswer(const dsp::RhythmAnalysis& analysis) {
  if (analysis.bars.empty())
    return json{{"status", "error"}, {"message", "No steady beat was found in the drum audio."}};
  json barLines = json::array(), tempoMap = json::array(), beats = json::array();
  for (const auto& bar : analysis.bars) {
    // The ruler finds a bar's record by exact equality with its bar line: both carry the one rounded value.
    const double timeSec = rounded(bar.timeSec, 1e4);
    barLines.push_back(timeSec);
    tempoMap.push_back(json{{"time", timeSec}, {"bpm", rounded(bar.bpm, 100.0)}, {"time_sig", bar.beatsPerBar}});
  }
  for (double b : analysis.beatSec) beats.push_back(rounded(b, 1e4));
  return json{{"status", "success"},
              {"bar_lines", std::move(barLines)},
              {"tempo_map", std::move(tempoMap)},
              {"tempo_bpm", rounded(analysis.tempoBpm, 100.0)},
              {"time_signature", analysis.beatsPerBar},
              {"beats", std::move(beats)}};
}

namespace {

// At most this many envelope values, whatever the length: the report's strip is a few hundred pixels wide.
constexpr double kMaxWaveformValues = 2000.0;
// Above this count detectorReport keeps the strongest events.
constexpr std::size_t kMaxEvents = 300;

// Any key other than the two tested gets the last name, so a new kind of evidence needs its own
// line here.
const char* metricName(const std::string& key) {
  if (key == "pitch_slew") return "Instant pitch transition";
  if (key == "grid_lock") return "Pitch locked to the semitone grid";
  return "Spectral envelope decoupled from pitch";
}

// The note count is tested first, because a score without any sustained note says nothing. Each
// limit belongs to the higher band: 50.0 is already "Possibly", 49.9 still "Probably".
std::string verdict(double scorePercent, const dsp::DetectorFeatures& features) {
  if (features.noteCount == 0) return "Inconclusive: no sustained pitched voice was found.";
  if (scorePercent >= 75.0) return "Likely machine-generated or hard-tuned (heuristic).";
  if (scorePercent >= 50.0) return "Possibly machine-generated or heavily tuned (heuristic).";
  if (scorePercent >= 25.0) return "Probably a human performance (heuristic).";
  return "Likely a human performance (heuristic).";
}

}  // namespace

// Combines the score, a loudness strip, the evidence and the weights used. Without mono samples or
// a duration the waveform is an empty array and the rest of the report is still built.
json detectorReport(const InspectedAudio& audio, const dsp::DetectorFeatures& features,
                    const dsp::DetectorWeights& weights) {
  const double percent = dsp::score(features, weights);
  json waveform = json::array();
  if (audio.mono && !audio.mono->empty() && audio.durationSec > 0.0) {
    // Twenty values a second up to 100 s, fewer beyond that: 400 s gives 2000 / 400 = 5 a second.
    const double perSec = std::min(20.0, kMaxWaveformValues / audio.durationSec);
    const auto envelope = dsp::rmsEnvelope(*audio.mono, audio.monoRateHz, perSec);
    const float peak = envelope.empty() ? 0.0f : *std::max_element(envelope.begin(), envelope.end());
    // Scaled to the loudest value, so the strip runs up to 1 whatever the recording level. Silence
    // has a peak of 0 and gives zeros instead of a division by zero.
    for (float v : envelope) waveform.push_back(peak > 0.0f ? rounded(v / peak, 1e3) : 0.0);
  }
  // The strongest events when there are too many to read, still in time order.
  std::vector<const dsp::DetectorEvidence*> kept;
  // Pointers avoid copying the evidence; they stay valid because features outlives this call and
  // is not changed.
  for (const auto& e : features.evidence) kept.push_back(&e);
  if (kept.size() > kMaxEvents) {
    // Sorted by strength, cut, then sorted back by time. The stable sort keeps equally strong
    // events in their given order, so the same input keeps the same events.
    std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->strength > b->strength; });
    kept.resize(kMaxEvents);
    std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->timeSec < b->timeSec; });
  }
  json events = json::array();
  // The limits are inclusive: a strength of 0.8 is high, 0.79 medium, 0.5 medium and anything
  // below that low.
  for (const auto* e : kept)
    events.push_back(json{{"timestamp_sec", rounded(e->timeSec, 1e3)},
                          {"severity", e->strength >= 0.8   ? "high"
                                       : e->strength >= 0.5 ? "medium"
                                                            : "low"},
                          {"metric_name", metricName(e->metricKey)},
                          {"metric_key", e->metricKey},
                          {"detail", e->detail}});
  json featureValues = json::object(), weightValues = json::object();
  for (const auto& [name, value] : features.values) featureValues[name] = rounded(value, 1e3);
  for (const auto& [name, value] : weights) weightValues[name] = value;
  return json{{"status", "success"},
              {"file_info",
               {{"filename", audio.fileName},
                {"duration_sec", rounded(audio.durationSec, 1e3)},
                {"sample_rate", audio.sampleRateHz}}},
              {"summary",
               {{"ai_probability_score", rounded(percent, 10.0)},
                {"verdict", verdict(percent, features)},
                {"method", "heuristic: pitch slew, grid lock, pitch stillness and formant decoupling"},
                {"features", std::move(featureValues)},
                {"weights", std::move(weightValues)},
                {"note_count", features.noteCount},
                {"confident_note_count", features.confidentNoteCount},
                {"based_on", "Based on " + std::to_string(features.confidentNoteCount) + " of " +
                                 std::to_string(features.noteCount) + " notes"},
                {"transition_count", features.transitionCount},
                {"doubtful_transition_count", features.doubtfulTransitionCount}}},
              {"waveform", std::move(waveform)},
              {"events", std::move(events)}};
}

}  // namespace tonvik::processing
