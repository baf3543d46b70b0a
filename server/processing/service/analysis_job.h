#pragma once
// The job kinds of the upload road: the initial analysis of an upload (full
// mix or single stem) and the on-demand generation of one more stem.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"

#include "service/job_runner.h"
#include "service/session_store.h"

namespace tonvik::processing {

namespace job_kind {
inline constexpr const char* kInitialStemAnalysis = "INITIAL_STEM_ANALYSIS";
inline constexpr const char* kStemGeneration = "STEM_GENERATION";
}  // namespace job_kind

// Where a session keeps its files, relative to the data folder.
struct SessionLayout {
  static std::string sessionDir(const std::string& taskId);
  static std::string sourceFile(const std::string& taskId);
  static std::string stemFile(const std::string& taskId, const std::string& stemKey, const std::string& extension);
  // What a queued job was sent (its manifest, uploaded stems), kept until the job has run.
  static std::string requestDir(const std::string& taskId, const std::string& requestId);
  static std::string renderedFile(const std::string& taskId, const std::string& fileId, const std::string& extension);
  // The voice's fundamental as the separation of the mix followed it.
  static std::string voiceTrackFile(const std::string& taskId);
};

// Writes beside the target and renames into place: a reader, or the next start
// after a crash, sees the old file or the whole new one.
server::Status writeFileAtomically(const std::string& path, const std::string& bytes);

// The voice track is kept with the session so that every later reading of a vocal stem's pitch (X-Ray, renders)
// is checked against the same fundamental as its notes were.
server::Status saveVoiceTrack(const std::string& path, const dsp::VoiceTrack& track);
// nullopt when the session has none (a stem uploaded alone, or a session from before it was kept) or it is unreadable.
std::optional<dsp::VoiceTrack> loadVoiceTrack(const std::string& path);
// The voice track for reading `stemKey`'s pitch: a vocal stem separated from the mix has one, no other stem.
std::optional<dsp::VoiceTrack> voiceTrackFor(const SessionRecord& session, const std::string& stemKey,
                                             const std::string& dataDir);

// The stems a full-mix request produces: the requested ones in order, plus
// the drum pieces whenever drums are asked for.
std::vector<std::string> stemsForMix(const std::vector<std::string>& instruments);

// A session's stem is the upload itself only for the stem a single-stem upload named; every other one was separated.
dsp::StemOrigin stemOrigin(const SessionRecord& session, const std::string& stemKey);

// What every family of job kinds works with: the store, the data folder and the decode limits.
class JobFamily {
 public:
  JobFamily(SessionStore& store, std::string dataDir, dsp::DecodeLimits limits)
      : store_(store), dataDir_(std::move(dataDir)), limits_(limits) {}

 protected:
  std::string absolute(const std::string& relative) const { return dataDir_ + "/" + relative; }
  SessionStore& store_;
  std::string dataDir_;
  dsp::DecodeLimits limits_;
};

class AnalysisJobs : public JobFamily {
 public:
  using JobFamily::JobFamily;
  void registerWith(JobRunner& runner);

  server::Result<nlohmann::json> runInitialAnalysis(JobContext& context);
  server::Result<nlohmann::json> runStemGeneration(JobContext& context);
};

}  // namespace tonvik::processing
