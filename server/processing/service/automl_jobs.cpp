/*
 * Turns a folder of labelled recordings into feature rows and searches detector weights on them.
 * Ingest walks the files, hashes each, and decodes, resamples and stores those whose hash the
 * training store lacks. Optimise reads the stored rows back, tries one set of weights after
 * another starting from the weights in use, and writes the winner to the session store after the
 * last trial. Both jobs poll the runner's stop flag between items and end with the same status
 * summary, read after their own writes. Backup runs outside the runner and copies the training
 * database under a time-stamped name.
 */
#include "service/automl_jobs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "dsp/ai_vocal_detector.h"
#include "dsp/audio_io.h"
#include "dsp/detector_tuning.h"
#include "dsp/stem_analysis.h"

namespace tonvik::processing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each entry is both a folder name under the dataset folder and the label stored with its takes.
// labelledTakes compares against "ai", so the two must change together.
constexpr const char* kLabels[] = {"ai", "human"};

// Judges by the extension alone, in any case: "Take.WAV" passes as ".wav". Whether the content
// really is audio shows when ingest decodes it.
bool isAudioName(const fs::path& path) {
  std::string extension = path.extension().string();
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* known : {".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff"})
    if (extension == known) return true;
  return false;
}

// Identity of a take by its bytes, so a copy or a re-run adds nothing.
server::Result<std::string> contentSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return server::Error{"cannot read the file"};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return server::Error{"no SHA-256"};
  std::vector<char> block(1 << 16);
  // The last read usually comes up short and sets the fail bit, yet its bytes still count, hence
  // gcount. A file of 150000 bytes is hashed as 65536, 65536 and 18928.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also ends the loop, so only the bad bit tells a read error from a complete
  // file.
  if (in.bad()) return server::Error{"cannot read the file"};
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first, then the low half: 0x3f becomes "3f", so the digest is twice as
    // many characters as bytes.
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 0xf]);
  }
  return hex;
}

struct DatasetFile {
  std::string label;
  fs::path path;
  std::string relativePath;
};

// Regular audio files directly inside the label folders, by name. Links are
// not followed: the dataset is what lies in the folder, not what it points at.
std::vector<DatasetFile> datasetFiles(const std::string& datasetDir) {
  std::vector<DatasetFile> files;
  for (const char* label : kLabels) {
    std::error_code ec;
    const fs::path dir = fs::path(datasetDir) / label;
    std::vector<DatasetFile> found;
    // With the error code given, a label folder that is missing yields an empty range, so that
    // label simply adds no files.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      // is_regular_file follows links and would accept one that points at a file, so is_symlink
      // has to be asked as well.
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec) || !isAudioName(entry.path())) continue;
      found.push_back(DatasetFile{label, entry.path(), std::string(label) + "/" + entry.path().filename().string()});
    }
    // Directory order is unspecified. Sorting within each label makes the order of ingest, and so
    // its progress and skip list, the same for the same files.
    std::sort(found.begin(), found.end(),
              [](const DatasetFile& a, const DatasetFile& b) { return a.relativePath < b.relativePath; });
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// Keeps the order of the stored tracks. Every label other than "ai" counts as human.
std::vector<dsp::LabelledTake> labelledTakes(const std::vector<TrainingTrack>& tracks) {
  std::vector<dsp::LabelledTake> takes;
  for (const auto& track : tracks) {
    dsp::LabelledTake take;
    take.features.values = track.features;
    take.machine = track.label == "ai";
    takes.push_back(std::move(take));
  }
  return takes;
}

// Four decimals for the JSON answers: 0.87654 becomes 0.8765. The stores are given the unrounded
// values.
double rounded(double value) { return std::round(value * 1e4) / 1e4; }

}  // namespace

// The handlers capture this object by pointer, so it must outlive the runner's use of them.
void AutomlJobs::registerWith(JobRunner& runner) {
  runner.registerKind(job_kind::kAutomlIngest, [this](JobContext& c) { return runIngest(c); });
  runner.registerKind(job_kind::kAutomlOptimize, [this](JobContext& c) { return runOptimize(c); });
}

// A score or weights the store does not have are left out rather than sent as null. Stored weights
// are shown only once at least one trial is recorded.
json AutomlJobs::status() {
  const TrainingSummary summary = training_.summary();
  json out{{"ai_tracks", summary.aiTracks}, {"human_tracks", summary.humanTracks}, {"trials", summary.trials}};
  if (summary.bestF1) out["best_f1"] = rounded(*summary.bestF1);
  if (summary.trials > 0 && summary.bestWeights) out["best_params"] = *summary.bestWeights;
  return out;
}

// Applies the same threshold as runOptimize, which checks again because it reads the tracks afresh
// when the job runs.
bool AutomlJobs::canOptimize() { return dsp::foldCount(labelledTakes(training_.tracks())) >= 2; }

server::Result<json> AutomlJobs::runIngest(JobContext& context) {
  const std::vector<DatasetFile> files = datasetFiles(datasetDir());
  int added = 0, unchanged = 0;
  json skipped = json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (context.stopping()) return server::Error{"stopped"};
    const DatasetFile& file = files[i];
    // The percentage counts finished files and the text names the current one: at i = 3 of 8 it
    // reports 37 and "4 of 8". The loop never reports 100.
    context.report(static_cast<int>(100 * i / files.size()),
                   "Extracting features: " + std::to_string(i + 1) + " of " + std::to_string(files.size()) + "...");
    // Hashing comes before decoding so that a known take costs one read of the file and no feature
    // extraction. The lookup uses the hash alone, not the name or folder.
    const auto hash = contentSha256(file.path);
    if (!hash) {
      skipped.push_back(json{{"file", file.relativePath}, {"reason", hash.error().message}});
      continue;
    }
    if (training_.hasContent(*hash)) {
      ++unchanged;
      continue;
    }
    auto decoded = dsp::decodeAudioFile(file.path.string(), limits_);
    // An empty recording is turned into an error here so that it takes the same skip path, with a
    // reason, as a file that fails to decode.
    if (decoded && decoded->frameCount() == 0) decoded = server::Error{"it holds no samples"};
    if (!decoded) {
      skipped.push_back(json{{"file", file.relativePath}, {"reason", decoded.error().message}});
      continue;
    }
    auto mono = dsp::resampleMono(dsp::toMono(decoded.value()), decoded->sampleRateHz, dsp::kAnalysisRateHz);
    // Unreadable files are skipped, but a failure to resample or to store ends the whole job.
    if (!mono) return mono.error();
    const dsp::DetectorFeatures features = dsp::extractDetectorFeatures(*mono, dsp::kAnalysisRateHz, "vocals");
    // The last field is the length in seconds, taken from the resampled mono: 3 * kAnalysisRateHz
    // samples give 3.0.
    const TrainingTrack track{file.label,
                              file.relativePath,
                              *hash,
                              features.values,
                              static_cast<long long>(features.noteCount),
                              static_cast<double>(mono->size()) / dsp::kAnalysisRateHz};
    if (auto stored = training_.putTrack(track); !stored) return stored.error();
    ++added;
  }
  json result = status();
  result["added"] = added;
  result["unchanged"] = unchanged;
  result["skipped"] = std::move(skipped);
  return result;
}

// A greedy search: each trial starts from the best weights so far, and an accepted trial becomes
// the next starting point. A stop or a storage error inside the loop returns before any detector
// weight is written, though trials already recorded stay.
server::Result<json> AutomlJobs::runOptimize(JobContext& context) {
  const long long requested = std::stoll(context.job().target);
  const std::vector<dsp::LabelledTake> takes = labelledTakes(training_.tracks());
  if (dsp::foldCount(takes) < 2)
    return server::Error{"at least 2 AI and 2 human tracks must be ingested before optimizing"};
  // The weights in use are the baseline: a search only ever replaces them with better ones.
  const dsp::DetectorWeights current = store_.detectorWeights();
  // baselineF1 stays fixed for the whole search, while bestF1 rises with each accepted trial.
  const double baselineF1 = dsp::verdictF1(takes, current);
  dsp::DetectorWeights best = current;
  double bestF1 = baselineF1;
  // Numbering goes on from the trials already recorded: after 50, the next search begins at number
  // 50. With the fixed seed, starting from 0 again would repeat the earlier draws.
  const long long firstTrial = training_.summary().trials;
  for (long long n = 0; n < requested; ++n) {
    if (context.stopping()) return server::Error{"stopped"};
    context.report(static_cast<int>(100 * n / requested),
                   "Optimization trial " + std::to_string(n + 1) + " of " + std::to_string(requested) + "...");
    const dsp::TuningTrial trial = dsp::runTuningTrial(takes, best, kTuningSeed, firstTrial + n);
    // Held-out F1 must beat the best so far, and the weights as stored must judge the takes at least as
    // well as the ones in use.
    const bool accepted = trial.crossValidatedF1 > bestF1 + 1e-9 && dsp::verdictF1(takes, trial.weights) >= baselineF1;
    if (accepted) {
      best = trial.weights;
      bestF1 = trial.crossValidatedF1;
    }
    // Rejected trials are recorded too, which keeps the trial count, and with it the next search's
    // first number, in step with the draws used.
    if (auto stored = training_.recordTrial(firstTrial + n, trial.weights, trial.crossValidatedF1, accepted); !stored)
      return stored.error();
  }
  if (best != current)
    for (const auto& [name, weight] : best)
      if (auto stored = store_.setDetectorWeight(name, weight); !stored) return stored.error();
  // Recorded even when nothing improved, in which case it holds the baseline score and the weights
  // in use.
  if (auto stored = training_.recordBest(bestF1, best); !stored) return stored.error();
  json result = status();
  result["trials_run"] = requested;
  result["baseline_f1"] = rounded(baselineF1);
  result["improved"] = best != current;
  return result;
}

server::Result<std::string> AutomlJobs::backup(const std::string& backupDir) {
  std::error_code ec;
  fs::create_directories(backupDir, ec);
  if (ec) return server::Error{"cannot create the backup folder: " + ec.message()};
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the part below one second: 1234567 ms leaves 567. Padded to three digits in the name, it
  // tells apart backups made within the same second.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  char name[64];
  std::snprintf(name, sizeof name, "training-%s-%03lld.db", stamp, static_cast<long long>(millis));
  const fs::path target = fs::path(backupDir) / name;
  // The copy is written under a ".partial" name in the same folder and renamed once complete, so a
  // ".db" name never stands for a half-written copy.
  const fs::path partial = fs::path(backupDir) / (std::string(name) + ".partial");
  if (auto copied = training_.backupTo(partial.string()); !copied) {
    fs::remove(partial, ec);
    return copied.error();
  }
  fs::rename(partial, target, ec);
  if (ec) return server::Error{"cannot put the backup in place: " + ec.message()};
  return std::string(name);
}

}  // namespace tonvik::processing
