/*
 * Compares two takes of a performance and returns take B moved into line with take A. The job
 * reads its manifest and both recordings from the request folder, aligns mono copies at the
 * analysis rate, then applies the offset found to the full-rate take B and to its notes. The audio
 * travels inside the JSON result as base64, because the request folder is removed when the job
 * ends. A separate function turns the job record into the answer for a polling client.
 */
#include "service/dual_take_jobs.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"
#include "dsp/take_alignment.h"
#include "service/forensics.h"
#include "service/render_jobs.h"
#include "tonvik/server/json_input.h"

namespace tonvik::processing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The scale sets the decimals kept: 1.23456 at 1e3 becomes 1.235.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Each point becomes a [time, midi] pair, with time to four decimals and pitch to three.
json contourJson(const std::vector<std::pair<double, double>>& line) {
  json out = json::array();
  for (const auto& [t, midi] : line) out.push_back(json::array({rounded(t, 1e4), rounded(midi, 1e3)}));
  return out;
}

// Take B moved by the offset and kept at its length: a later start is
// preceded by silence, an earlier one drops what came before.
dsp::AudioBuffer shifted(const dsp::AudioBuffer& audio, double offsetSec) {
  dsp::AudioBuffer out = audio;
  // The offset in whole frames: 0.5 s at 48000 Hz is 24000. The type is signed because the offset
  // may be negative.
  const auto shift = static_cast<std::ptrdiff_t>(std::lround(offsetSec * audio.sampleRateHz));
  const auto n = static_cast<std::ptrdiff_t>(audio.frameCount());
  for (std::size_t c = 0; c < audio.channels.size(); ++c)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      // With a shift of 2, frames 0 and 1 are silent, frame 2 takes old frame 0, and the last two
      // old frames drop out. With -2, frame 0 takes old frame 2 and the last two are silent.
      const std::ptrdiff_t from = i - shift;
      out.channels[c][static_cast<std::size_t>(i)] =
          from >= 0 && from < n ? audio.channels[c][static_cast<std::size_t>(from)] : 0.0f;
    }
  return out;
}

// Moves the notes by the same offset as the audio. Anything but an array gives an empty list, and
// entries that are not objects are dropped. Other fields pass through, and a time that is not a
// number stays as it was.
json shiftedNotes(const json& notes, double offsetSec) {
  json out = json::array();
  if (!notes.is_array()) return out;
  for (json note : notes) {
    if (!note.is_object()) continue;
    for (const char* key : {"start_time", "end_time"})
      if (note.contains(key) && note[key].is_number()) note[key] = rounded(note[key].get<double>() + offsetSec, 1e4);
    out.push_back(std::move(note));
  }
  return out;
}

}  // namespace

void DualTakeJobs::registerWith(JobRunner& runner) {
  runner.registerKind(job_kind::kDualTakeCompare, [this](JobContext& c) { return runCompare(c); });
}

server::Result<json> DualTakeJobs::runCompare(JobContext& context) {
  const JobRecord& job = context.job();
  const std::string dir = absolute(SessionLayout::requestDir(job.taskId, job.jobId));
  // The request goes when the job ends, but not when a stop cut it off: the next start runs it again.
  struct Cleanup {
    std::string dir;
    const std::atomic<bool>& stopping;
    // Runs on every return below. The object is declared before the file streams, so they are
    // closed by the time the folder goes. The flag is held by reference and read only here, so a
    // stop during the job still counts.
    ~Cleanup() {
      if (stopping.load()) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir, context.stopping()};
  std::ifstream in(dir + "/" + DualTakeRequest::kFileName, std::ios::binary);
  if (!in) return server::Error{"the job's request is missing"};
  const auto request = server::parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!request) return request.error();

  context.report(3, "Decoding both takes...");
  auto takeA = dsp::decodeAudioFile(dir + "/" + DualTakeRequest::kTakeA, limits_, dsp::kServiceSampleRateHz);
  if (!takeA) return server::Error{"take A: " + takeA.error().message};
  auto takeB = dsp::decodeAudioFile(dir + "/" + DualTakeRequest::kTakeB, limits_, dsp::kServiceSampleRateHz);
  if (!takeB) return server::Error{"take B: " + takeB.error().message};
  // Only the alignment uses the mono copies. The decoded take B keeps its channels and rate for
  // the encoding further down.
  auto monoA = dsp::resampleMono(dsp::toMono(takeA.value()), dsp::kServiceSampleRateHz, dsp::kAnalysisRateHz);
  if (!monoA) return monoA.error();
  auto monoB = dsp::resampleMono(dsp::toMono(takeB.value()), dsp::kServiceSampleRateHz, dsp::kAnalysisRateHz);
  if (!monoB) return monoB.error();
  // The alignment's own progress from 0 to 1 is mapped to 5 to 85 percent, so halfway reports 45.
  // The stop flag is handed in as well.
  auto alignment = dsp::alignTakes(
      monoA.value(), monoB.value(), dsp::kAnalysisRateHz, {},
      [&](double fraction, const std::string& stage) { context.report(5 + static_cast<int>(80.0 * fraction), stage); },
      &context.stopping());
  if (!alignment) return alignment.error();
  // Checked again after the alignment, so that a stop does not wait for the encoding.
  if (context.stopping().load()) return server::Error{"cancelled"};

  context.report(88, "Encoding the aligned take B...");
  // Lies in the request folder so that the cleanup removes it too.
  const std::string alignedPath = dir + "/aligned.flac";
  if (auto written =
          dsp::writeAudioFile(alignedPath, dsp::AudioFileFormat::Flac, shifted(takeB.value(), alignment->offsetSec));
      !written)
    return written.error();
  // The encoder writes to a path, so the finished file is read back whole for the base64 field.
  std::ifstream aligned(alignedPath, std::ios::binary);
  const std::string alignedBytes((std::istreambuf_iterator<char>(aligned)), std::istreambuf_iterator<char>());

  json regions = json::array();
  for (const auto& [start, end] : alignment->regions)
    regions.push_back(json{{"start", rounded(start, 1e4)}, {"end", rounded(end, 1e4)}});
  return json{{"status", "success"},
              {"offset_sec", rounded(alignment->offsetSec, 1e5)},
              {"confidence_score", rounded(alignment->confidence, 1e4)},
              {"identical_regions", std::move(regions)},
              {"contour_1", contourJson(alignment->contourA)},
              {"contour_2", contourJson(alignment->contourBShifted)},
              {"shifted_notes", shiftedNotes(request->value("notes_b", json::array()), alignment->offsetSec)},
              {"aligned_audio_format", "flac"},
              {"aligned_audio_b64", base64Encode(alignedBytes)}};
}

// A finished job's stored result is passed on unchanged if it parses as JSON. A complete job with
// no readable result is answered as an error with the job's message, and every status other than
// complete or error reads as still processing.
std::string dualTakeStatus(const JobRecord& job, const std::optional<std::string>& result) {
  if (job.status == job_status::kComplete && result && server::parseJson(*result).ok()) return *result;
  if (job.status == job_status::kComplete || job.status == job_status::kError)
    return json{{"status", "error"}, {"message", job.message}}.dump();
  return json{{"status", "processing"}, {"progress", job.progress}, {"stage", job.message}}.dump();
}

}  // namespace tonvik::processing
