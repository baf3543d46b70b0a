#pragma once
// The answers of the forensic and performance analyses, shaped as the
// workstation reads them. The analyses themselves live in dsp/.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "dsp/ai_vocal_detector.h"
#include "dsp/rhythm.h"

namespace tonvik::processing {

// {"status":"success","bar_lines","tempo_map","tempo_bpm","time_signature","beats"}, or
// {"status":"error","message"} when no steady beat was heard.
// Standard base64 with padding, as the workstation decodes documents and audio sent inside JSON.
std::string base64Encode(std::string_view bytes);

nlohmann::json rhythmAnswer(const dsp::RhythmAnalysis& analysis);

struct InspectedAudio {
  std::string fileName;
  double durationSec = 0.0;
  int sampleRateHz = 0;  // of the uploaded file
  const std::vector<float>* mono = nullptr;
  int monoRateHz = 0;
};

// The inspection report: file_info, summary (score, verdict, the features and
// the weights they were scored with), the waveform envelope (0..1) and the
// events in time order.
nlohmann::json detectorReport(const InspectedAudio& audio, const dsp::DetectorFeatures& features,
                              const dsp::DetectorWeights& weights);

}  // namespace tonvik::processing
