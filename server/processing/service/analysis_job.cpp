/*
 * Runs the jobs that turn an uploaded recording into stem files, notes and level curves, and holds
 * the helpers for session paths and the stored voice track. Both jobs look up the session, decode
 * its source, decide which stems to write and which share the mix, and hand the audio to
 * produceStems(). That fills one sink per stem, analyses the stems one after another and records
 * them in the store. Work stops at the first error; stems recorded by then stay recorded.
 */
#include "service/analysis_job.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "dsp/audio_io.h"
#include "dsp/separation.h"
#include "dsp/stem_analysis.h"
#include "dsp/stem_catalog.h"
#include "tonvik/server/json_input.h"

namespace tonvik::processing {

namespace fs = std::filesystem;
using nlohmann::json;

// The layout paths are relative to the data directory. Code here that opens a file puts that
// directory in front, while the store is given the relative form.
std::string SessionLayout::sessionDir(const std::string& taskId) { return "sessions/" + taskId; }
std::string SessionLayout::sourceFile(const std::string& taskId) { return sessionDir(taskId) + "/source"; }
std::string SessionLayout::stemFile(const std::string& taskId, const std::string& stemKey,
                                    const std::string& extension) {
  return sessionDir(taskId) + "/stems/" + stemKey + "." + extension;
}

std::string SessionLayout::requestDir(const std::string& taskId, const std::string& requestId) {
  return sessionDir(taskId) + "/requests/" + requestId;
}
std::string SessionLayout::renderedFile(const std::string& taskId, const std::string& fileId,
                                        const std::string& extension) {
  return sessionDir(taskId) + "/renders/" + fileId + "." + extension;
}

std::string SessionLayout::voiceTrackFile(const std::string& taskId) {
  return sessionDir(taskId) + "/stems/voice_f0.json";
}

// Writes a neighbouring partial file and renames it over the target, so a reader finds the old
// content or the new, not half of it. The process id and the counter keep parallel writers, in
// this process or another, off each other's partial file. On failure the partial file is removed
// and the target stays as it was.
server::Status writeFileAtomically(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned long> counter{0};
  const std::string partial = path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may fail only when they are written out, so the stream is checked after the
    // flush. The block then closes it before the rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(partial, ec);
      return server::Error{"cannot write " + fs::path(path).filename().string()};
    }
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return server::Error{"cannot put " + fs::path(path).filename().string() + " in place"};
  }
  return server::Done{};
}

server::Status saveVoiceTrack(const std::string& path, const dsp::VoiceTrack& track) {
  json f0 = json::array();
  for (float hz : track.f0Hz) f0.push_back(std::round(hz * 10.0f) / 10.0f);
  return writeFileAtomically(path, json{{"frames_per_sec", track.framesPerSec}, {"f0_hz", std::move(f0)}}.dump());
}

// Gives nothing for a file that is absent, unparsable or of the wrong shape, so callers have one
// case to handle. One non-numeric entry rejects the whole track, since dropping it would shift the
// later frames in time; a negative pitch is raised to 0.
std::optional<dsp::VoiceTrack> loadVoiceTrack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = server::parseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json& doc = parsed.value();
  const auto rate = doc.find("frames_per_sec");
  const auto f0 = doc.find("f0_hz");
  if (rate == doc.end() || !rate->is_number() || !(rate->get<double>() > 0.0) || f0 == doc.end() || !f0->is_array())
    return std::nullopt;
  dsp::VoiceTrack track;
  track.framesPerSec = rate->get<double>();
  track.f0Hz.reserve(f0->size());
  for (const auto& v : *f0) {
    if (!v.is_number()) return std::nullopt;
    track.f0Hz.push_back(std::max(0.0f, v.get<float>()));
  }
  return track;
}

// Only a vocal stem cut from the mix has a followed voice: a recorded stem passes through without
// separation, which is the step that yields the track.
std::optional<dsp::VoiceTrack> voiceTrackFor(const SessionRecord& session, const std::string& stemKey,
                                             const std::string& dataDir) {
  if (dsp::stemBaseType(stemKey) != "vocals" || stemOrigin(session, stemKey) != dsp::StemOrigin::SeparatedFromMix)
    return std::nullopt;
  return loadVoiceTrack(dataDir + "/" + SessionLayout::voiceTrackFile(session.taskId));
}

// Keeps the given order and the first of each repeated name, then adds the drum pieces not yet
// listed: vocals, drums, kick becomes vocals, drums, kick, snare, hihat, toms, cymbals.
// produceStems() relies on there being no repeats.
std::vector<std::string> stemsForMix(const std::vector<std::string>& instruments) {
  std::vector<std::string> stems;
  for (const auto& s : instruments)
    if (std::find(stems.begin(), stems.end(), s) == stems.end()) stems.push_back(s);
  if (std::find(stems.begin(), stems.end(), "drums") != stems.end())
    for (const char* piece : {"kick", "snare", "hihat", "toms", "cymbals"})
      if (std::find(stems.begin(), stems.end(), piece) == stems.end()) stems.emplace_back(piece);
  return stems;
}

// In a session uploaded as a stem only that stem is recorded; others generated from it later count
// as separated.
dsp::StemOrigin stemOrigin(const SessionRecord& session, const std::string& stemKey) {
  return session.uploadType == "stem" && stemKey == session.stemTarget ? dsp::StemOrigin::Recorded
                                                                       : dsp::StemOrigin::SeparatedFromMix;
}

namespace {

double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Drum hits get no pitch_confidence and a fixed 0 for xray_cents. For pitched notes that field is
// the distance to the nearest semitone, to 0.1 cent: 60.27 gives 27 and 59.6 gives -40.
json noteJson(const dsp::NoteEvent& n) {
  json note{{"start_time", rounded(n.startSec, 1e4)},
            {"end_time", rounded(n.endSec, 1e4)},
            {"actual_midi", rounded(n.midi, 1e3)},
            {"amplitude", rounded(n.amplitude, 1e3)}};
  if (!n.isDrumHit) note["pitch_confidence"] = rounded(n.pitchConfidence, 1e2);
  if (n.isDrumHit) {
    note["xray_cents"] = 0.0;
    note["type"] = "drum_hit";
  } else {
    note["xray_cents"] = rounded((n.midi - std::round(n.midi)) * 100.0, 10.0);
  }
  return note;
}

json envelopeJson(const std::vector<float>& envelope) {
  json values = json::array();
  for (float v : envelope) values.push_back(rounded(v, 1e5));
  return values;
}

server::Result<dsp::AudioBuffer> loadSource(const std::string& path, const dsp::DecodeLimits& limits) {
  return dsp::decodeAudioFile(path, limits, dsp::kServiceSampleRateHz);
}

// Text that is not a JSON array gives an empty list, and entries that are not strings are skipped.
// The initial analysis of a mix then refuses an empty list.
std::vector<std::string> parseInstruments(const std::string& text) {
  std::vector<std::string> list;
  const auto parsed = server::parseJson(text);
  if (parsed.ok() && parsed->is_array())
    for (const auto& v : *parsed)
      if (v.is_string()) list.push_back(v.get<std::string>());
  return list;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The handlers capture `this`, so this object must outlive any job the runner starts.
void AnalysisJobs::registerWith(JobRunner& runner) {
  runner.registerKind(job_kind::kInitialStemAnalysis, [this](JobContext& c) { return runInitialAnalysis(c); });
  runner.registerKind(job_kind::kStemGeneration, [this](JobContext& c) { return runStemGeneration(c); });
}

namespace {

// A separated stem this far under the mix is silence, or what the separation could not keep out of it: not an
// instrument of the song. (Every stem of a full band mix stays above -33 dB; a kick, hi-hat or keys that are not
// there fall to -35 .. -57 dB.)
constexpr double kEmptyStemDb = -35.0;

// The level of the mono downmix, as the stem sinks measure theirs.
double monoRms(const dsp::AudioBuffer& audio) {
  // Channels are averaged before squaring, so parts in opposite phase cancel: 0.5 and -0.5 count
  // as 0.
  const std::size_t frames = audio.frameCount();
  if (frames == 0 || audio.channels.empty()) return 0.0;
  const double scale = 1.0 / static_cast<double>(audio.channels.size());
  double squares = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    double v = 0.0;
    for (const auto& ch : audio.channels) v += ch[i];
    v *= scale;
    squares += v * v;
  }
  return std::sqrt(squares / static_cast<double>(frames));
}

// The order follows the wanted list and includes the stems named in empty; notes and envelopes are
// keyed by stem.
struct Produced {
  std::vector<std::string> order;
  std::vector<std::string> empty;  // separated stems that hold nothing of their own
  json notes = json::object();
  json envelopes = json::object();
};

// Separates (or passes through) the source into `wanted` stems, writes their
// files and extracts their notes.
// The source is taken whole and let go once it is separated: the analysis of a long song then holds one stem's
// analysis copy at a time, not the song as well.
server::Result<Produced> produceStems(SessionStore& store, const std::string& dataDir, JobContext& context,
                                      dsp::AudioBuffer audio, const std::vector<std::string>& wanted,
                                      const std::vector<std::string>& maskContext, bool passThrough) {
  // wanted must be non-empty and free of repeats: the pass-through takes its first entry, and a
  // repeated name would meet a sink already reset.
  const std::string taskId = context.job().taskId;
  fs::create_directories(dataDir + "/" + SessionLayout::sessionDir(taskId) + "/stems");
  std::map<std::string, std::unique_ptr<dsp::StemFileSink>> sinks;
  dsp::VoiceTrack voice;
  for (const auto& stem : wanted) {
    auto sink = dsp::StemFileSink::open(dataDir + "/" + SessionLayout::stemFile(taskId, stem, "flac"),
                                        dsp::AudioFileFormat::Flac, audio.sampleRateHz, audio.channelCount());
    if (!sink) return sink.error();
    sinks[stem] = std::move(sink.value());
  }
  if (passThrough) {
    context.report(20, "Preparing " + upper(wanted.front()) + " stem...");
    std::vector<const float*> planar;
    for (const auto& ch : audio.channels) planar.push_back(ch.data());
    auto st = sinks[wanted.front()]->write(planar.data(), audio.frameCount());
    if (!st) return st.error();
  } else {
    context.report(8, "Separating stems...");
    auto st = dsp::separateStems(
        audio, maskContext,
        [&](const std::string& key) -> dsp::StemSink* {
          // maskContext can name stems that are not wanted; these have no sink and get no file.
          auto it = sinks.find(key);
          return it == sinks.end() ? nullptr : it->second.get();
        },
        [&](double fraction) { context.report(8 + static_cast<int>(52.0 * fraction), "Separating stems..."); },
        &context.stopping(), {}, &voice);
    if (!st) return st.error();
    // An empty track writes nothing, so a track file from an earlier run stays.
    if (!voice.f0Hz.empty()) {
      auto saved = saveVoiceTrack(dataDir + "/" + SessionLayout::voiceTrackFile(taskId), voice);
      if (!saved) return saved.error();
    }
  }
  Produced produced;
  // Measured here because the next line frees the audio. A pass-through needs no level, as it is
  // not tested for emptiness.
  const double mixRms = passThrough ? 0.0 : monoRms(audio);
  audio = dsp::AudioBuffer{};
  // Separation reports 8 to 60, and the loop spreads base to 95 over the stems: the third of four
  // then adds 35 * 2 / 4, cut to 17, and reports 77.
  const int base = passThrough ? 40 : 60;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Tested once per stem, so a stop waits for the running analysis.
    if (context.stopping().load()) return server::Error{"cancelled"};
    const std::string& stem = wanted[i];
    context.report(base + static_cast<int>((95.0 - base) * static_cast<double>(i) / static_cast<double>(wanted.size())),
                   "Extracting notes: " + upper(stem) + "...");
    auto& sink = sinks[stem];
    // Each sink goes through finish, analysis copy, level and reset in this order; the reset lets
    // go of one stem before the next is analysed.
    auto st = sink->finish();
    if (!st) return st.error();
    // The voice the separation followed is the vocal stems' voice; other stems are read alone.
    const bool followedVoice = !voice.f0Hz.empty() && dsp::stemBaseType(stem) == "vocals";
    auto mono = sink->takeAnalysisMono();
    if (!mono) return mono.error();
    auto analysis = dsp::analyzeStem(stem, mono.value(), dsp::kAnalysisRateHz,
                                     passThrough ? dsp::StemOrigin::Recorded : dsp::StemOrigin::SeparatedFromMix,
                                     followedVoice ? &voice : nullptr);
    if (!analysis) return analysis.error();
    json notes = json::array();
    for (const auto& n : analysis->notes) notes.push_back(noteJson(n));
    produced.notes[stem] = std::move(notes);
    produced.envelopes[stem] = envelopeJson(analysis->rmsEnvelope);
    produced.order.push_back(stem);
    // -35 dB is a factor of 0.0178, so under a mix of RMS 0.1 a stem at or below 0.00178 counts as
    // empty. The <= makes a silent stem of a silent mix empty too. An empty stem is still recorded
    // and keeps its notes.
    if (!passThrough && sink->monoRms() <= mixRms * std::pow(10.0, kEmptyStemDb / 20.0)) produced.empty.push_back(stem);
    sink.reset();
    // Comes last, so the store learns of a stem only after its file and its analysis succeeded.
    auto recorded = store.recordStem(taskId, stem, SessionLayout::stemFile(taskId, stem, "flac"));
    if (!recorded) return recorded.error();
  }
  context.report(97, "Finalising results...");
  return produced;
}

}  // namespace

server::Result<json> AnalysisJobs::runInitialAnalysis(JobContext& context) {
  const auto session = store_.session(context.job().taskId);
  if (!session) return server::Error{"session not found"};
  context.report(3, "Decoding audio...");
  auto audio = loadSource(absolute(SessionLayout::sourceFile(session->taskId)), limits_);
  if (!audio) return audio.error();
  // A stem upload is its own single stem and goes through unseparated; for a mix, the wanted stems
  // are also the mask context.
  const bool singleStem = session->uploadType == "stem";
  const std::vector<std::string> wanted = singleStem ? std::vector<std::string>{session->stemTarget}
                                                     : stemsForMix(parseInstruments(session->instrumentsJson));
  if (wanted.empty()) return server::Error{"no stems requested"};
  // Read before the audio is moved away below.
  const double durationSec = audio->durationSec();
  auto produced = produceStems(store_, dataDir_, context, std::move(audio.value()), wanted, wanted, singleStem);
  if (!produced) return produced.error();
  json result{{"status", "success"},
              {"valid_stems", produced->order},
              {"empty_stems", produced->empty},
              {"all_stems_notes", produced->notes},
              {"stem_rms_data", produced->envelopes},
              {"duration", rounded(durationSec, 1e4)}};
  if (singleStem) result["notes"] = produced->notes[session->stemTarget];
  return result;
}

server::Result<json> AnalysisJobs::runStemGeneration(JobContext& context) {
  const auto session = store_.session(context.job().taskId);
  if (!session) return server::Error{"session not found"};
  const std::string target = context.job().target;
  context.report(3, "Decoding audio...");
  auto audio = loadSource(absolute(SessionLayout::sourceFile(session->taskId)), limits_);
  if (!audio) return audio.error();
  // The new stem takes its share of the mix as if it had been asked for with the others.
  std::vector<std::string> maskContext = session->uploadType == "stem"
                                             ? std::vector<std::string>{session->stemTarget}
                                             : stemsForMix(parseInstruments(session->instrumentsJson));
  // Stems already stored and then the target join the context, once each. The whole source is
  // separated again, but just the target gets a sink.
  for (const auto& s : store_.stemsOf(session->taskId))
    if (std::find(maskContext.begin(), maskContext.end(), s) == maskContext.end()) maskContext.push_back(s);
  if (std::find(maskContext.begin(), maskContext.end(), target) == maskContext.end()) maskContext.push_back(target);
  const double durationSec = audio->durationSec();
  // passThrough is false even for a stem upload, so the target is separated out of the source and
  // tested for emptiness.
  auto produced = produceStems(store_, dataDir_, context, std::move(audio.value()), {target}, maskContext, false);
  if (!produced) return produced.error();
  return json{{"status", "success"},
              {"valid_stems", produced->order},
              {"empty_stems", produced->empty},
              {"all_stems_notes", produced->notes},
              {"notes", produced->notes[target]},
              {"stem_rms_data", produced->envelopes},
              {"duration", rounded(durationSec, 1e4)}};
}

}  // namespace tonvik::processing
