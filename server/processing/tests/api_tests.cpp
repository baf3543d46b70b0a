// The service over HTTP on 127.0.0.1: upload, polling, stems, on-demand
// generation, access tokens, error answers and persistence across restarts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"
#include "service/analysis_job.h"
#include "tonvik/server/jwt.h"
#include "service/processing_service.h"
#include "service/tokens.h"
#include "service_fixture.h"

namespace fs = std::filesystem;
using namespace tonvik;
using namespace tonvik::processing;
using nlohmann::json;
using namespace tonvik::processing::testing;

// Follows one session from upload to on-demand generation. The job document is checked first, then
// the files left in the data folder, then the downloads, and last a second job in the same
// session. Fatal ASSERTs guard the steps that later lines build on, such as a finished job before
// its result is read.
TEST_F(ServiceFixture, FullMixUploadProducesStemsNotesEnvelopesAndPlayableAudio) {
  startService();
  auto res = upload(mixForm(mixWav(), R"(["bass","drums","piano","other","vocals","instrumental"])"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json started = json::parse(res->body);
  // Reading a string out of JSON throws when the key is missing, so the status is asserted first
  // and its message shows the body. The task id addresses the session and its stems, the job id
  // addresses the polling.
  const std::string taskId = started["task_id"], jobId = started["job_id"];
  EXPECT_TRUE(isToken(taskId));
  EXPECT_TRUE(isToken(jobId));
  EXPECT_NE(taskId, jobId);

  const json doc = waitForJob(jobId);
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  EXPECT_EQ(doc["progress"], 100);
  const json& result = doc["result"];
  // The comparison is between vectors, so order counts: the six requested stems in the order of
  // the request, then five pieces of the kit that were not asked for by name, eleven in all.
  const std::vector<std::string> expected{"bass", "drums", "piano", "other", "vocals", "instrumental",
                                          "kick", "snare", "hihat", "toms",  "cymbals"};
  EXPECT_EQ(result["valid_stems"].get<std::vector<std::string>>(), expected);
  const double duration = result["duration"];
  // A stereo frame of 32-bit floats takes 8 bytes, so bytes / 8 / 44100 gives seconds. The WAV
  // header is counted too, but 0.05 s equals 17640 bytes, which leaves ample room for it.
  EXPECT_NEAR(duration, mixWav().size() / 8.0 / 44100.0, 0.05);  // 32-bit float stereo
  for (const auto& stem : expected) {
    // The document is const, and nlohmann's const operator[] must not be used with a key that is
    // absent. This has to be fatal because the note lists are indexed by name further down.
    ASSERT_TRUE(result["all_stems_notes"].contains(stem)) << stem;
    const auto& envelope = result["stem_rms_data"][stem];
    // The envelope holds about ten values per second: a 12 s song gives 120, and one more or less
    // is accepted for the rounding at the end.
    EXPECT_NEAR(static_cast<double>(envelope.size()), duration * 10.0, 1.0) << stem;
  }
  // The voice is found as notes in "vocals" and the pattern as drum hits in "drums".
  const auto& vocalNotes = result["all_stems_notes"]["vocals"];
  // Three quarters of the written melody is enough, since separation may cost some notes. The
  // division is in integers, so 10 true notes would require 7.
  EXPECT_GE(vocalNotes.size(), testfx::melodyTruth().size() * 3 / 4);
  std::size_t confident = 0;
  for (const auto& note : vocalNotes) {
    for (const char* key : {"start_time", "end_time", "actual_midi", "amplitude", "xray_cents", "pitch_confidence"})
      EXPECT_TRUE(note.contains(key)) << key;
    // The default of -1 makes a note without a confidence fail the range check below instead of
    // throwing.
    const double confidence = note.value("pitch_confidence", -1.0);
    EXPECT_GE(confidence, 0.0);
    EXPECT_LE(confidence, 1.0);
    // The comparison yields 0 or 1, so this counts the notes that reach the detector's own
    // threshold for a confident pitch.
    confident += confidence >= dsp::kConfidentPitch;
    const double midi = note["actual_midi"];
    // The cents are the signed distance to the nearest semitone: 60.25 gives 25 and 59.8 gives
    // -20. The two fields may disagree by up to 0.11 cent.
    EXPECT_NEAR(note["xray_cents"].get<double>(), (midi - std::round(midi)) * 100.0, 0.11);
    EXPECT_GE(note["amplitude"].get<double>(), 0.0);
    EXPECT_LE(note["amplitude"].get<double>(), 1.0);
  }
  // A clear voice over a plain band: hardly a note in doubt.
  EXPECT_GE(confident, vocalNotes.size() * 3 / 4);
  const auto& drumHits = result["all_stems_notes"]["drums"];
  EXPECT_GE(drumHits.size(), 20u);
  // Hits are told apart from sung notes by their type and carry no pitch confidence, because there
  // is no pitch to be sure of.
  for (const auto& hit : drumHits) {
    EXPECT_EQ(hit.value("type", ""), "drum_hit");
    EXPECT_FALSE(hit.contains("pitch_confidence"));
  }
  // The voice and the drum pattern are there; whatever is marked empty is a stem of the song all the same.
  const auto empty = result["empty_stems"].get<std::vector<std::string>>();
  // A name in the empty list has to be one of the produced stems. Which of the quieter ones land
  // there is left open; only the stems checked next must stay out of it.
  for (const auto& s : empty) EXPECT_NE(std::find(expected.begin(), expected.end(), s), expected.end()) << s;
  for (const char* present : {"vocals", "drums", "kick", "snare", "hihat", "instrumental"})
    EXPECT_EQ(std::find(empty.begin(), empty.end(), present), empty.end()) << present;
  // The voice the separation followed is kept for every later reading of the vocal stem's pitch.
  const auto voice = processing::loadVoiceTrack(data_.path() + "/" + processing::SessionLayout::voiceTrackFile(taskId));
  // Fatal, because the optional is dereferenced on the lines that follow.
  ASSERT_TRUE(voice.has_value());
  // One pitch value per 512 samples at 44100 Hz makes about 86.13 frames per second, or one every
  // 11.6 ms.
  EXPECT_NEAR(voice->framesPerSec, 44100.0 / 512.0, 1e-6);
  // The number of frames divided by their rate must span the whole song. The 0.2 s of slack is
  // about 17 frames.
  EXPECT_NEAR(static_cast<double>(voice->f0Hz.size()) / voice->framesPerSec, duration, 0.2);
  // Only values above zero count as sung. More than a quarter of the frames must have a pitch, so
  // a track of the right length filled with zeros does not pass.
  EXPECT_GT(std::count_if(voice->f0Hz.begin(), voice->f0Hz.end(), [](float hz) { return hz > 0.0f; }),
            static_cast<long>(voice->f0Hz.size() / 4));

  const std::string ogg = downloadOgg(taskId, "vocals");
  // Ogg data starts with the four bytes "OggS"; the length is asserted first so that a short body
  // is reported as such.
  ASSERT_GE(ogg.size(), 4u);
  EXPECT_EQ(ogg.substr(0, 4), "OggS");
  const std::string path = scratch_.file("vocals.ogg");
  // The stream is a temporary that is closed at the end of this statement, so the whole file is on
  // disk before the decoder opens it.
  std::ofstream(path, std::ios::binary) << ogg;
  auto decoded = dsp::decodeAudioFile(path);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->sampleRateHz, 44100);
  EXPECT_EQ(decoded->channelCount(), 2);
  EXPECT_NEAR(decoded->durationSec(), duration, 0.05);
  // A second download is served from the encoded copy and is identical.
  EXPECT_EQ(downloadOgg(taskId, "vocals"), ogg);
  // Finished stems are encoded ahead, without waiting for their downloads.
  const std::string lastOgg = data_.path() + "/sessions/" + taskId + "/stems/piano.ogg";
  // Waits for at most 500 polling periods and leaves as soon as the file appears. This test never
  // downloads the piano, so the file can't be the by-product of a request.
  for (int i = 0; i < 500 && !fs::exists(lastOgg); ++i) std::this_thread::sleep_for(kPollPeriod);
  EXPECT_TRUE(fs::exists(lastOgg));

  // One more stem on demand in the same session.
  auto onDemand =
      client_->Post("/generate-stem-on-demand",
                    httplib::MultipartFormDataItems{
                        {"task_id", taskId, "", ""}, {"target_stem", "guitar", "", ""}, {"access_token", "", "", ""}});
  // A result without a response means that the transport failed, so it is checked before the
  // status is read.
  ASSERT_TRUE(onDemand);
  ASSERT_EQ(onDemand->status, 200) << onDemand->body;
  // Generation on demand answers with a job id of its own, polled in the same way as the upload's.
  const json generated = waitForJob(json::parse(onDemand->body)["job_id"]);
  ASSERT_EQ(generated.value("status", ""), "complete") << generated.dump();
  // The new job lists just the stem it made and not the eleven from the upload.
  EXPECT_EQ(generated["result"]["valid_stems"], json::array({"guitar"}));
  // An empty list is accepted here, since the test does not claim that the mix contains a guitar.
  EXPECT_TRUE(generated["result"]["notes"].is_array());
  EXPECT_EQ(downloadOgg(taskId, "guitar").substr(0, 4), "OggS");
}

// Checks the marking from both sides: the vocals must not be in the empty list, while kit pieces
// with nothing to play must be. The list is also printed, so a change in the separation shows in
// the log of a passing run.
TEST_F(ServiceFixture, AStemTheSongDoesNotHaveIsMarkedEmpty) {
  // A voice alone, uploaded as a mix that asks for drums: the kit's pieces came out as near-silent tracks, drawn
  // and mixed like instruments of the song.
  startService();
  const auto voice = testfx::makeSungVoice(44100);
  dsp::AudioBuffer audio;
  audio.sampleRateHz = 44100;
  // The same mono samples go to both channels, which makes a stereo mix with nothing but the
  // centred voice in it.
  audio.channels = {voice.samples, voice.samples};
  const std::string wav = encode(audio, dsp::AudioFileFormat::Wav, scratch_.file("voice.wav"));
  auto res = upload(mixForm(wav, R"(["vocals","drums"])"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json doc = waitForJob(json::parse(res->body)["job_id"]);
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  const json& result = doc["result"];
  const auto valid = result["valid_stems"].get<std::vector<std::string>>();
  const auto empty = result["empty_stems"].get<std::vector<std::string>>();
  std::string listed;
  for (const auto& s : empty) listed += s + " ";
  std::printf("empty: %s\n", listed.c_str());
  // Still produced and listed: a user may want to hear what little there is.
  for (const auto& s : empty) EXPECT_NE(std::find(valid.begin(), valid.end(), s), valid.end()) << s;
  EXPECT_EQ(std::find(empty.begin(), empty.end(), "vocals"), empty.end()) << listed;
  // Just these two are required to be empty. The other pieces of the kit may go either way without
  // failing the test.
  for (const char* absent : {"kick", "hihat"})
    EXPECT_NE(std::find(empty.begin(), empty.end(), absent), empty.end()) << absent << " not in: " << listed;
}

// A stem upload skips the list of instruments: the label sent with the file becomes the only valid
// stem, and it is kept as it was written, with its number.
TEST_F(ServiceFixture, SingleStemUploadIsAnalysedAsThatStem) {
  startService();
  auto res = upload(stemForm(voiceFlac48k(), "vocals2"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json started = json::parse(res->body);
  const json doc = waitForJob(started["job_id"]);
  ASSERT_EQ(doc.value("status", ""), "complete") << doc.dump();
  const json& result = doc["result"];
  EXPECT_EQ(result["valid_stems"], json::array({"vocals2"}));
  // For a single stem the top-level notes repeat that stem's entry, so either place can be read.
  EXPECT_EQ(result["notes"], result["all_stems_notes"]["vocals2"]);
  // The first notes of the melody fall inside the two seconds sent.
  int inRange = 0;
  // Counts the true notes that end within the first 2 s; a note cut off by the end of the clip is
  // not expected back.
  for (const auto& truth : testfx::melodyTruth()) inRange += truth.endSec <= 2.0 ? 1 : 0;
  // One missed note is tolerated. The count must be at least 1 for this to work, as -1 converted
  // to size_t would become a huge number.
  EXPECT_GE(result["notes"].size(), static_cast<std::size_t>(inRange - 1));
  EXPECT_NEAR(result["duration"].get<double>(), 2.0, 0.01);
  EXPECT_EQ(downloadOgg(started["task_id"], "vocals2").substr(0, 4), "OggS");
}

// The name becomes part of the test's name, so it has to be unique in the list and made of
// letters, digits and underscores.
struct BadUpload {
  const char* name;
  httplib::MultipartFormDataItems items;
};

// The fixture supplies the service and its client, the second base supplies GetParam(), so each
// case runs against a service of its own.
class UploadErrors : public ServiceFixture, public ::testing::WithParamInterface<BadUpload> {};

TEST_P(UploadErrors, AnswerBadRequestWithADetail) {
  startService();
  expectJsonError(upload(GetParam().items), 400);
  // A refused upload leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(data_.path() + "/sessions"));
}

// The cases cover fields that are absent, values outside the known sets and files that hold no
// audio. The stem target with "../" matters because stem names end up in file names; "vocals"
// without brackets and quotes isn't even valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadErrors,
    ::testing::Values(
        BadUpload{"missing_file", {{"upload_type", "mix", "", ""}, {"instruments_json", R"(["vocals"])", "", ""}}},
        BadUpload{"missing_upload_type", {{"file", tinyWav(), "a.wav", ""}}},
        BadUpload{"unknown_upload_type", {{"upload_type", "album", "", ""}, {"file", tinyWav(), "a.wav", ""}}},
        BadUpload{"unknown_instrument",
                  {{"upload_type", "mix", "", ""},
                   {"instruments_json", R"(["vocals","kazoo"])", "", ""},
                   {"file", tinyWav(), "a.wav", ""}}},
        BadUpload{
            "instruments_not_a_list",
            {{"upload_type", "mix", "", ""}, {"instruments_json", "vocals", "", ""}, {"file", tinyWav(), "a.wav", ""}}},
        BadUpload{"path_like_stem_target",
                  {{"upload_type", "stem", "", ""},
                   {"stem_target", "../../processing", "", ""},
                   {"file", tinyWav(), "a.wav", ""}}},
        BadUpload{
            "unknown_profile",
            {{"upload_type", "mix", "", ""}, {"acoustic_profile", "jazz", "", ""}, {"file", tinyWav(), "a.wav", ""}}},
        BadUpload{"undecodable_audio",
                  {{"upload_type", "mix", "", ""}, {"file", std::string(4096, 'x') + "not audio", "song.mp3", ""}}},
        BadUpload{"empty_file", {{"upload_type", "mix", "", ""}, {"file", "", "song.wav", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The body arrives whole but isn't multipart, so there are no fields to look at. The answer must
// still be a JSON error and not a dropped connection.
TEST_F(ServiceFixture, UploadThatIsNotAFormIsRefused) {
  startService();
  expectJsonError(client_->Post("/analyze-advanced", "raw bytes", "application/octet-stream"), 400);
}

// Goes over the limit in two ways. The small WAV is larger than the 4096 bytes configured but
// still far below 1 MB, while the second body of 3 MiB is 768 times the configured limit and meets
// the ceiling that the message gives as 1 MB.
TEST_F(ServiceFixture, OversizedUploadIsRefusedWith413) {
  startService(/*maxUploadBytes=*/4096);
  expectJsonError(upload(mixForm(tinyWav(), R"(["vocals"])")), 413);
  EXPECT_TRUE(fs::is_empty(data_.path() + "/sessions"));
  // Far beyond the limit the body is refused before it is read; the answer is still JSON and names the limit.
  auto far = upload(mixForm(std::string(3 * 1024 * 1024, 'a'), R"(["vocals"])"));
  expectJsonError(far, 413);
  EXPECT_NE(far->body.find("limit of 1 MB"), std::string::npos) << far->body;
}

// A path is sent as it stands, so percent escapes in it reach the server undecoded. The name
// follows the same rules as in the upload cases.
struct BadQuery {
  const char* name;
  std::string path;
  int status;
};

class QueryErrors : public ServiceFixture, public ::testing::WithParamInterface<BadQuery> {};

TEST_P(QueryErrors, AnswerWithStatusAndDetail) {
  startService();
  expectJsonError(client_->Get(GetParam().path), GetParam().status);
}

// The status route separates a missing or malformed id (400) from a well-formed one that nobody
// owns (404). The stem route answers 404 to both kinds, also when the dots and slashes of a
// traversal are escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryErrors,
    ::testing::Values(
        BadQuery{"status_without_id", "/get-task-status", 400},
        BadQuery{"status_path_like_id", "/get-task-status?task_id=..%2F..%2Fprocessing.db", 400},
        BadQuery{"status_unknown_id", "/get-task-status?task_id=0123456789abcdef0123456789abcdef", 404},
        BadQuery{"stem_unknown_task", "/api/stem/0123456789abcdef0123456789abcdef/vocals?format=ogg", 404},
        BadQuery{"stem_dotdot_task", "/api/stem/../vocals?format=ogg", 404},
        BadQuery{"stem_encoded_traversal", "/api/stem/%2e%2e/%2e%2e%2fprocessing.db?format=ogg", 404},
        BadQuery{"stem_encoded_slash", "/api/stem/0123456789abcdef0123456789abcdef/..%2F..%2Fprocessing.db", 404},
        BadQuery{"unknown_route", "/no-such-endpoint", 404}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a session that exists and is finished, so a 404 can only concern the stem and a 400 only
// the format.
TEST_F(ServiceFixture, StemRouteErrorsOnARealSession) {
  startService();
  auto res = upload(stemForm(tinyWav(), "bass"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json started = json::parse(res->body);
  const std::string taskId = started["task_id"];
  ASSERT_EQ(waitForJob(started["job_id"]).value("status", ""), "complete");
  expectJsonError(client_->Get("/api/stem/" + taskId + "/vocals?format=ogg"), 404);
  expectJsonError(client_->Get("/api/stem/" + taskId + "/bass?format=exe"), 400);
  auto flac = client_->Get("/api/stem/" + taskId + "/bass?format=flac");
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac->status, 200);
  // A FLAC stream opens with these four bytes, which shows that the format parameter changes the
  // encoding and not just the headers.
  EXPECT_EQ(flac->body.substr(0, 4), "fLaC");
  // A session id is answered with its latest job, as a job id is.
  auto bySession = client_->Get("/get-task-status?task_id=" + taskId);
  ASSERT_TRUE(bySession);
  EXPECT_EQ(json::parse(bySession->body)["job_id"], started["job_id"]);
}

TEST_F(ServiceFixture, OnDemandGenerationChecksItsFields) {
  startService();
  // Returns the raw result, so each call below differs only in its fields and its expected status.
  auto post = [&](httplib::MultipartFormDataItems items) { return client_->Post("/generate-stem-on-demand", items); };
  expectJsonError(post({{"target_stem", "bass", "", ""}}), 400);
  expectJsonError(post({{"task_id", "0123456789abcdef0123456789abcdef", "", ""}}), 400);
  expectJsonError(post({{"task_id", "../../etc", "", ""}, {"target_stem", "bass", "", ""}}), 400);
  expectJsonError(post({{"task_id", "0123456789abcdef0123456789abcdef", "", ""}, {"target_stem", "bass", "", ""}}),
                  404);
  // Neither the session nor the instrument exists, and the answer is 400: the stem name is checked
  // before the session is looked up.
  expectJsonError(post({{"task_id", "0123456789abcdef0123456789abcdef", "", ""}, {"target_stem", "kazoo", "", ""}}),
                  400);
  // A URL-encoded form is read the same way.
  expectJsonError(client_->Post("/generate-stem-on-demand", "task_id=0123456789abcdef0123456789abcdef&target_stem=bass",
                                "application/x-www-form-urlencoded"),
                  404);
  // The escapes decode to "../../etc", the same id that was refused in the multipart form above,
  // so both encodings meet the same check.
  expectJsonError(client_->Post("/generate-stem-on-demand", "task_id=..%2F..%2Fetc&target_stem=bass",
                                "application/x-www-form-urlencoded"),
                  400);
}

// Separates two refusals: 401 for a token that does not verify and 403 for a valid token whose
// user does not own the session. The owner's request comes last and is the same as the refused
// ones except for the token.
TEST_F(ServiceFixture, AccessTokensAreVerifiedAndOwnSessions) {
  startService(64 * 1024 * 1024, 1, /*withSecret=*/true);
  auto form = stemForm(tinyWav(), "bass");
  form.push_back({"access_token", token("user-a"), "", ""});
  auto res = upload(form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string taskId = json::parse(res->body)["task_id"];

  // Three ways to fail: a token that expired ten seconds ago, one with a far-off expiry but signed
  // with another key, and a string with two dot-separated parts where a JWT has three.
  for (const std::string& bad :
       {token("user-a", -10),
        server::signJwtHs256(json{{"sub", "user-a"}, {"exp", 4102444800LL}, {"role", "authenticated"}}, "wrong"),
        std::string("abc.def")}) {
    auto refused = stemForm(tinyWav(), "bass");
    refused.push_back({"access_token", bad, "", ""});
    expectJsonError(upload(refused), 401);
  }
  // The request asks for a stem of user-a's session each time; the token is the only thing that
  // varies.
  auto onDemand = [&](const std::string& accessToken) {
    return client_->Post(
        "/generate-stem-on-demand",
        httplib::MultipartFormDataItems{
            {"task_id", taskId, "", ""}, {"target_stem", "other", "", ""}, {"access_token", accessToken, "", ""}});
  };
  expectJsonError(onDemand(token("user-b")), 403);
  expectJsonError(onDemand("forged"), 401);
  auto mine = onDemand(token("user-a"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200) << mine->body;
}

// Runs the service three times over the same data folder. The first run finishes a job, the second
// accepts one that it can't start, and the third must answer for both.
TEST_F(ServiceFixture, RestartKeepsFinishedSessionsAndRunsQueuedJobs) {
  startService();
  auto res = upload(stemForm(tinyWav(), "bass"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json finished = json::parse(res->body);
  ASSERT_EQ(waitForJob(finished["job_id"]).value("status", ""), "complete");
  stopService();

  // No workers: the next upload stays queued until the service goes away.
  startService(64 * 1024 * 1024, /*workers=*/0);
  auto queued = upload(stemForm(tinyWav(), "vocals"));
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 200) << queued->body;
  // The id is kept from the second run, because the same job must be found under it after the
  // restart.
  const std::string queuedJob = json::parse(queued->body)["job_id"];
  stopService();

  startService();
  // This job ended two runs ago, so its state and result must come from what was stored on disk.
  const json doc = waitForJob(finished["job_id"]);
  EXPECT_EQ(doc.value("status", ""), "complete");
  EXPECT_EQ(doc["result"]["valid_stems"], json::array({"bass"}));
  EXPECT_EQ(downloadOgg(finished["task_id"], "bass").substr(0, 4), "OggS");

  // Its input is intact, so the job that had not started runs after the restart.
  const json resumed = waitForJob(queuedJob);
  EXPECT_EQ(resumed.value("status", ""), "complete") << resumed.dump();
  EXPECT_EQ(resumed["result"]["valid_stems"], json::array({"vocals"}));
}

// Covers the file in both directions: a saved track comes back, and a file that can't be used
// gives no track at all instead of a partial one.
TEST(VoiceTrackFile, ReadsBackWhatWasSavedAndNothingFromADamagedFile) {
  const testsupport::TempDir dir("tonvik-voice-track");
  dsp::VoiceTrack track;
  track.framesPerSec = 44100.0 / 512.0;
  track.f0Hz = {0.0f, 110.04f, 220.5f, 0.0f};
  const std::string path = dir.file("voice_f0.json");
  ASSERT_TRUE(processing::saveVoiceTrack(path, track));
  const auto back = processing::loadVoiceTrack(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_DOUBLE_EQ(back->framesPerSec, track.framesPerSec);
  ASSERT_EQ(back->f0Hz.size(), 4u);
  // 110.04 was saved and 110.0 is expected, while 220.5 returns unchanged, which fits pitches
  // stored to a tenth of a hertz. The frame rate is not rounded that way and is compared as an
  // exact double.
  EXPECT_NEAR(back->f0Hz[1], 110.0f, 1e-4);
  EXPECT_NEAR(back->f0Hz[2], 220.5f, 1e-4);

  // Whatever is wrong with the file, the stem's pitch is read without the check, never with a wrong one.
  const char* const damaged[] = {"",
                                 "[]",
                                 "{\"f0_hz\": [1, 2]}",
                                 "{\"frames_per_sec\": 0, \"f0_hz\": [1]}",
                                 "{\"frames_per_sec\": -86, \"f0_hz\": [1]}",
                                 "{\"frames_per_sec\": 86, \"f0_hz\": [1, \"x\"]}",
                                 "{\"frames_per_sec\": 86, \"f0_hz\": 5}",
                                 "{\"frames_per_sec\": 86, \"f0_hz\": [1, 2"};
  // The texts go from an empty file and a wrong top-level type through a missing, zero or negative
  // rate and pitches of the wrong type to JSON that breaks off in the middle. Each one replaces
  // the previous content of the same path.
  for (const char* text : damaged) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(processing::loadVoiceTrack(path).has_value()) << text;
  }
  EXPECT_FALSE(processing::loadVoiceTrack(dir.file("missing.json")).has_value());
}
