/*
 * Turns the editing client's JSON into audio work: pitch contours for the notes of one stem, a
 * stem rendered with its note edits, or a mix of several stems. registerWith ties the job kinds to
 * runXray and runRender, which the job runner then calls with a JobContext. Both read their input
 * from the job's request folder, get stem paths from the session store, and hand back a JSON
 * result or an error. The free functions only translate names and JSON and touch no shared state.
 * A stop makes a job return early and leaves its request folder in place.
 */
#include "service/render_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "dsp/note_contour.h"
#include "dsp/stem_analysis.h"
#include "dsp/stem_catalog.h"
#include "service/analysis_job.h"
#include "service/tokens.h"
#include "tonvik/server/json_input.h"

namespace tonvik::processing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Opus has its own rate because the codec takes 48 kHz but not 44.1 kHz; writeRender resamples
// when the audio's rate differs from the one given here. findExportFormat hands out pointers into
// this table, so it must keep static storage.
constexpr ExportFormat kFormats[] = {
    {"wav", "wav", "audio/wav", dsp::AudioFileFormat::Wav, dsp::kServiceSampleRateHz},
    {"flac", "flac", "audio/flac", dsp::AudioFileFormat::Flac, dsp::kServiceSampleRateHz},
    {"mp3", "mp3", "audio/mpeg", dsp::AudioFileFormat::Mp3, dsp::kServiceSampleRateHz},
    {"opus", "opus", "audio/ogg", dsp::AudioFileFormat::Opus, 48000},
};

// The keys the client adds to the notes it sends; the notes it keeps never carry them.
constexpr const char* kEnrichmentKeys[] = {"is_poly", "target_freq", "component_count"};

// A missing key, a null and a string such as "3" all give the fallback; integers are accepted and
// widened to double.
double numberOr(const json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Takes only JSON true or false: a 1 or the text "true" counts as absent and gives the fallback.
bool flagOr(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

server::Result<json> readJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return server::Error{"the job's request is missing"};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return server::parseJson(text);
}

// Removes a job's request folder when the job is over, whatever its outcome.
// A job's request goes when the job ends, but not when a stop cut it off: the next start runs it again.
struct RequestCleanup {
  std::string dir;
  // Held by reference so that the destructor sees a stop that arrives while the job is running,
  // not the flag's value at its start.
  const std::atomic<bool>& stopping;
  ~RequestCleanup() {
    if (stopping.load()) return;
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the process.
    fs::remove_all(dir, ec);
  }
};

server::Status writeRender(const dsp::AudioBuffer& audio, const ExportFormat& format, const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return server::Error{"cannot create the render folder"};
  // Audio already at the format's rate is written as it is, which spares a needless resampling
  // pass.
  if (audio.sampleRateHz == format.rateHz) return dsp::writeAudioFile(path, format.file, audio);
  auto converted = dsp::resample(audio, format.rateHz);
  if (!converted) return converted.error();
  return dsp::writeAudioFile(path, format.file, converted.value());
}

}  // namespace

// The match is exact and case-sensitive, so "WAV" finds nothing. The caller gets a pointer into
// the static table, or nullptr, and must not free it.
const ExportFormat* findExportFormat(std::string_view name) {
  for (const auto& f : kFormats)
    if (name == f.name) return &f;
  return nullptr;
}

std::optional<std::string> stemKeyOfPartName(std::string_view fileName, std::string_view taskId) {
  constexpr std::string_view kPrefix = "stems_";
  if (!fileName.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = fileName.substr(kPrefix.size());
  // Cuts at the last dot only, so "a.b.wav" keeps "a.b".
  if (const auto dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  // The task id in the name is the one the part was cached under, which may
  // be an earlier session's; only its shape is checked.
  if (rest.size() > 33 && rest[32] == '_' && isToken(rest.substr(0, 32)))
    rest = rest.substr(33);
  else if (!taskId.empty() && rest.starts_with(taskId) && rest.size() > taskId.size() + 1)
    rest = rest.substr(taskId.size() + 1);
  else
    return std::nullopt;
  // Both branches above leave only the text after the task id. For "stems_", a 32-character token
  // and "_vocals.wav", that is what follows the first 33 characters: "vocals".
  if (!isStemKey(rest)) return std::nullopt;
  return std::string(rest);
}

// Input that is not an array gives no edits, and entries that are not objects are skipped, so an
// edit's index may differ from its note's index in the JSON.
std::vector<dsp::NoteEdit> noteEditsOf(const json& notes) {
  std::vector<dsp::NoteEdit> edits;
  if (!notes.is_array()) return edits;
  for (const auto& n : notes) {
    if (!n.is_object()) continue;
    dsp::NoteEdit e;
    e.startSec = numberOr(n, "start_time", 0.0);
    // A note without an end gets its own start, which makes it zero seconds long instead of
    // reaching back to time 0.
    e.endSec = numberOr(n, "end_time", e.startSec);
    e.midi = numberOr(n, "actual_midi", 60.0);
    e.semitoneShift = numberOr(n, "semitone_shift", 0.0);
    e.centsShift = numberOr(n, "cents_shift", 0.0);
    // The neutral value is 1 for the scales and the time ratio but 0 for the shifts, so a note
    // without these keys asks for no change.
    e.vibratoScale = numberOr(n, "vibrato_scale", 1.0);
    e.driftScale = numberOr(n, "drift_scale", 1.0);
    e.timeRatio = numberOr(n, "time_ratio", 1.0);
    e.silenced = flagOr(n, "isMuted", false) || flagOr(n, "isDeleted", false);
    edits.push_back(e);
  }
  return edits;
}

dsp::MixerState mixerStateOf(const json& mixerState) {
  dsp::MixerState mixer;
  if (!mixerState.is_object()) return mixer;
  for (const auto& [name, state] : mixerState.items()) {
    if (!state.is_object()) continue;
    // Works on a copy of the channel's current settings, so keys absent from the JSON keep their
    // defaults; nothing reaches the mixer until set() below.
    dsp::ChannelSettings s = mixer.channel(name);
    s.volume = numberOr(state, "volume", s.volume);
    s.pan = numberOr(state, "pan", s.pan);
    s.muted = flagOr(state, "isMuted", s.muted);
    s.soloed = flagOr(state, "isSoloed", s.soloed);
    for (const char* slot : {"plugin1", "plugin2", "plugin3", "plugin4"}) {
      // contains() has to come first: reading a missing key with [] on a const json object is
      // undefined behaviour.
      const std::string plugin = state.contains(slot) && state[slot].is_string() ? state[slot].get<std::string>() : "";
      // The four slots are OR-ed together, so an effect is on if it sits in any of them and a
      // later slot cannot switch it off. Which slot held it is not kept, and other plugin names
      // are ignored.
      s.compressor |= plugin == "Compressor";
      s.eq |= plugin == "EQ";
      s.reverb |= plugin == "Reverb";
      s.overdrive |= plugin == "Overdrive";
    }
    s.reverbMix = numberOr(state, "reverbMix", s.reverbMix);
    s.reverbRoomSize = numberOr(state, "reverbRoomSize", s.reverbRoomSize);
    s.eqCutoff = std::min(1.0, numberOr(state, "eqCutoff", s.eqCutoff));
    s.overdriveAmount = numberOr(state, "overdriveAmount", s.overdriveAmount);
    // The camelCase key wins, then the snake_case one, then the default. A camelCase value that is
    // not a number also falls through to the snake_case key.
    s.compressorThresholdDb =
        numberOr(state, "compressorThreshold", numberOr(state, "compressor_threshold", s.compressorThresholdDb));
    s.compressorRatio = numberOr(state, "compressorRatio", numberOr(state, "compressor_ratio", s.compressorRatio));
    mixer.set(name, s);
  }
  return mixer;
}

// The handlers capture this object, so it must live for as long as the runner can call them. Both
// render kinds share runRender, which tells them apart by the job's kind.
void RenderJobs::registerWith(JobRunner& runner) {
  runner.registerKind(job_kind::kXrayReprocess, [this](JobContext& c) { return runXray(c); });
  runner.registerKind(job_kind::kRenderStem, [this](JobContext& c) { return runRender(c); });
  runner.registerKind(job_kind::kRenderMaster, [this](JobContext& c) { return runRender(c); });
}

server::Result<json> RenderJobs::runXray(JobContext& context) {
  const JobRecord& job = context.job();
  // Created before the first return, so a failing job also gives up its request folder.
  const RequestCleanup cleanup{absolute(SessionLayout::requestDir(job.taskId, job.jobId)), context.stopping()};
  auto notes = readJsonFile(cleanup.dir + "/notes.json");
  if (!notes) return notes.error();
  const auto stemPath = store_.stemPath(job.taskId, job.target);
  if (!stemPath) return server::Error{"the stem " + job.target + " is not part of the session"};
  context.report(5, "Decoding " + job.target + "...");
  auto audio = dsp::decodeAudioFile(absolute(*stemPath), limits_, dsp::kAnalysisRateHz);
  if (!audio) return audio.error();
  context.report(20, "Tracking pitch at high resolution...");
  const auto session = store_.session(job.taskId);
  if (!session) return server::Error{"session not found"};
  const auto voice = voiceTrackFor(*session, job.target, dataDir_);
  auto track = dsp::trackStemPitch(job.target, dsp::toMono(audio.value()), dsp::kAnalysisRateHz,
                                   stemOrigin(*session, job.target), voice ? &*voice : nullptr);
  if (!track) return track.error();
  // Tracking can take long, so a stop is looked for before the contours are built. The flag that
  // ends the job here also makes the cleanup keep its request for the next start.
  if (context.stopping().load()) return server::Error{"cancelled"};
  context.report(85, "Building note contours...");
  json out = json::array();
  for (const auto& note : *notes) {
    if (!note.is_object()) continue;
    // Starts from the whole note, so keys unknown to this code return to the client unchanged;
    // only the enrichment keys are taken out.
    json n = note;
    for (const char* key : kEnrichmentKeys) n.erase(key);
    const double start = numberOr(note, "start_time", 0.0);
    const dsp::NoteSpan span{start, numberOr(note, "end_time", start), numberOr(note, "actual_midi", 60.0)};
    const dsp::NoteContour contour = dsp::noteContour(track.value(), span);
    n["contour"] = contour.cents;
    // Written only for a measured contour, while "contour" is set on every note returned.
    if (contour.measured) n["xray_cents"] = contour.xrayCents;
    out.push_back(std::move(n));
  }
  json line = json::array();
  for (const auto& [timeSec, midi] : dsp::continuousPitchLine(track.value()))
    line.push_back(json::array({timeSec, midi}));
  return json{
      {"status", "success"}, {"stem", job.target}, {"notes", std::move(out)}, {"continuous_xray", std::move(line)}};
}

server::Result<json> RenderJobs::runRender(JobContext& context) {
  const JobRecord& job = context.job();
  // The target of a render job is its file id: it names the request folder, the rendered file and
  // the store's row. runXray uses the job id for its folder instead.
  const std::string fileId = job.target;
  const RequestCleanup cleanup{absolute(SessionLayout::requestDir(job.taskId, fileId)), context.stopping()};
  auto request = readJsonFile(cleanup.dir + "/" + RenderRequest::kFileName);
  if (!request) return request.error();
  const ExportFormat* format = findExportFormat(request->value("export_format", ""));
  if (!format) return server::Error{"unknown export format"};
  const json& manifest = (*request)["manifest"];
  // Both references point into the request, which must outlive them. If "parts" is missing, []
  // makes it null, and contains() and items() treat that as empty.
  const json& parts = (*request)["parts"];
  // An uploaded part stands in for a stem the session does not hold (or for its rendered version).
  auto audioOf = [&](const std::string& key) -> server::Result<dsp::AudioBuffer> {
    std::string path;
    if (parts.contains(key))
      path = cleanup.dir + "/" + parts[key].get<std::string>();
    else if (const auto stored = store_.stemPath(job.taskId, key))
      path = absolute(*stored);
    else
      return server::Error{"no audio for the stem " + key};
    return dsp::decodeAudioFile(path, limits_, dsp::kServiceSampleRateHz);
  };

  dsp::AudioBuffer result;
  json extra = json::object();
  if (job.kind == job_kind::kRenderStem) {
    const std::string stem = manifest.value("solo_stem", "");
    // The edits are relative to the stem as separated, never to an earlier render of it.
    context.report(5, "Decoding " + stem + "...");
    const auto stored = store_.stemPath(job.taskId, stem);
    // Here the stored stem comes first and an uploaded part is only the fallback, the reverse of
    // audioOf, which the mix uses.
    auto audio = stored ? dsp::decodeAudioFile(absolute(*stored), limits_, dsp::kServiceSampleRateHz) : audioOf(stem);
    if (!audio) return audio.error();
    const auto edits = noteEditsOf(manifest.value("edits", json::array()));
    std::optional<dsp::StemPitchTrack> track;
    const auto info = dsp::lookupStem(stem);
    // Pitch tracking is skipped unless the edits need it and the stem is a known one with pitched
    // notes; the renderer then gets a null track.
    if (dsp::needsPitchTrack(edits) && info && info->hasPitchedNotes) {
      context.report(15, "Tracking pitch...");
      // Only this mono copy goes to the analysis rate; the render below still uses the audio as
      // decoded at the service rate.
      auto mono = dsp::resampleMono(dsp::toMono(audio.value()), audio->sampleRateHz, dsp::kAnalysisRateHz);
      if (!mono) return mono.error();
      const auto session = store_.session(job.taskId);
      const auto voice = session ? voiceTrackFor(*session, stem, dataDir_) : std::nullopt;
      auto tracked = dsp::trackStemPitch(stem, mono.value(), dsp::kAnalysisRateHz,
                                         session ? stemOrigin(*session, stem) : dsp::StemOrigin::Recorded,
                                         voice ? &*voice : nullptr);
      if (!tracked) return tracked.error();
      track = std::move(tracked.value());
    }
    if (context.stopping().load()) return server::Error{"cancelled"};
    context.report(35, "Rendering edited notes...");
    dsp::RenderOptions options;
    // Only the exact text "classic" selects the faster engine; any other string, or no key, gives
    // the finer one.
    options.engine = manifest.value("processing_mode", "advanced") == "classic" ? dsp::RenderEngine::Faster
                                                                                : dsp::RenderEngine::Finer;
    options.preserveFormants = dsp::stemBaseType(stem) == "vocals";
    auto rendered = dsp::renderNoteEdits(audio.value(), edits, track ? &*track : nullptr, options);
    if (!rendered) return rendered.error();
    result = std::move(rendered.value());
    extra["stem"] = stem;
  } else {
    std::vector<std::string> keys;
    for (const auto& [key, file] : parts.items()) keys.push_back(key);
    // Stored stems are used only when the request has no parts; with even one part, the parts'
    // keys alone make up the mix.
    if (keys.empty()) keys = store_.stemsOf(job.taskId);
    // A stem's rendered version plays in its place.
    std::erase_if(
        keys, [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k + "_rendered") != keys.end(); });
    const bool piecesPresent = std::any_of(keys.begin(), keys.end(), [](const std::string& k) {
      return dsp::isDrumPiece(dsp::stemBaseType(dsp::channelOfStem(k)));
    });
    dsp::MixBus bus(mixerStateOf(manifest.value("mixer_state", json::object())), dsp::kServiceSampleRateHz,
                    piecesPresent);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (context.stopping().load()) return server::Error{"cancelled"};
      // Mixing covers progress 5 up to just under 80. With four stems the third has i = 2: 75 * 2
      // / 4 is 37.5, cut to 37, so 42 is reported.
      context.report(5 + static_cast<int>(75.0 * static_cast<double>(i) / static_cast<double>(keys.size())),
                     "Mixing " + keys[i] + "...");
      // Each stem is decoded, added and released in turn, so the decoded stems are not all in
      // memory at once. One that fails ends the whole mix, with its key in the message.
      auto audio = audioOf(keys[i]);
      if (!audio) return server::Error{keys[i] + ": " + audio.error().message};
      bus.add(keys[i], audio.value());
    }
    result = bus.finish();
    extra["stems"] = keys;
  }
  context.report(85, "Encoding " + std::string(format->name) + "...");
  const std::string relative = SessionLayout::renderedFile(job.taskId, fileId, format->extension);
  // The file is written before its row is recorded, so the store does not list a render that
  // failed to encode. The row holds the relative path; absolute() serves only for the write.
  if (auto written = writeRender(result, *format, absolute(relative)); !written) return written.error();
  if (auto recorded = store_.recordRenderedFile(RenderedFile{fileId, job.taskId, format->name, relative}); !recorded)
    return recorded.error();
  json answer{{"status", "success"},
              {"file_id", fileId},
              {"format", format->name},
              {"duration", std::round(result.durationSec() * 1e4) / 1e4}};
  answer.update(extra);
  return answer;
}

}  // namespace tonvik::processing
