// X-Ray, the stem render and the exports against a scripted processing
// service on 127.0.0.1: what each flow sends, how it words its outcomes, what
// it stores, and the engine playing a rendered stem in the stem's place.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zip.h>

#include "audio/audio_engine.h"
#include "core/app_context.h"
#include "core/async.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"
#include "support/scripted_dialogs.h"
#include "support/service_flow_fixture.h"
#include "support/test_audio.h"

using namespace tonvik;
using test::CannedResponse;

namespace {

Json note(double start, double end, double midi = 60.0) { return test::noteRecord(start, end, midi); }

// A pair counts when it overlaps by about 0.1, but not by 0.05. Notes 0 to 1 and 0.9 to 2 share
// 0.1, so each counts itself and the other, giving 2. A note passes through the same test against
// itself, which is why one lasting 0.05 gets 0. A deleted note adds nothing to any count, yet
// still gets one of its own: here 1, from the live note it overlaps by 0.5.
TEST(Enrichment, PolyphonicContextTable) {
  struct Case {
    const char* name;
    Json notes;
    std::vector<int> counts;
    std::vector<bool> poly;
  };
  Json deleted = note(0, 1);
  deleted["isDeleted"] = true;
  const std::vector<Case> cases = {
      {"OverlapOf0_1CountsBoth", Json::array({note(0, 1), note(0.9, 2)}), {2, 2}, {true, true}},
      {"OverlapOf0_05DoesNot", Json::array({note(0, 1), note(0.95, 2)}), {1, 1}, {false, false}},
      {"ShortNoteIsNotItsOwnOverlap", Json::array({note(0, 0.05)}), {0}, {false}},
      {"DeletedNoteCountsItselfOut", Json::array({deleted, note(0.5, 1.5)}), {1, 1}, {false, false}},
  };
  for (const Case& c : cases) {
    const Json out = DawApiService::enrichManifestWithPolyphonicContext(c.notes);
    ASSERT_EQ(out.size(), c.counts.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i]["component_count"].get<int>(), c.counts[i]) << c.name << i;
      EXPECT_EQ(out[i]["is_poly"].get<bool>(), c.poly[i]) << c.name << i;
    }
  }
  Json shifted = note(0, 1, 60);
  shifted["semitone_shift"] = 12;
  const Json out =
      DawApiService::enrichManifestWithPolyphonicContext(Json::array({note(0, 1, 69), note(2, 3), shifted}));
  // MIDI 69 is 440 Hz, and each semitone is a factor of 2^(1/12), so 60 gives 261.626 Hz. A
  // semitone_shift of 12 is one octave and doubles that; the tolerance is doubled with it.
  EXPECT_DOUBLE_EQ(out[0]["target_freq"].get<double>(), 440.0);
  EXPECT_NEAR(out[1]["target_freq"].get<double>(), 261.626, 1e-3);
  EXPECT_NEAR(out[2]["target_freq"].get<double>(), 2 * 261.626, 2e-3);
  // The note's own keys come first, untouched; the three follow.
  EXPECT_EQ(out[0].begin().key(), "start_time");
  // In alphabetical order component_count would come before start_time, so these two checks rely
  // on Json keeping its keys in the order of insertion.
  EXPECT_EQ(std::prev(out[0].end()).key(), "component_count");
}

// Just the last extension is dropped, so "take.final.wav" keeps its inner dot, and a name without
// an extension is returned as it is.
TEST(ExportNames, BaseNameAndMimeTypes) {
  EXPECT_EQ(DawApiService::exportBaseName("take.final.wav"), "take.final");
  EXPECT_EQ(DawApiService::exportBaseName("take"), "take");
  // The first element spells out std::pair so that the type of the list can be deduced; the braced
  // ones after it convert to that type.
  for (const auto& [format, mime] : {std::pair{"wav", "audio/wav"},
                                     {"mp3", "audio/mpeg"},
                                     {"flac", "audio/flac"},
                                     {"opus", "audio/ogg"},
                                     {"aiff", "audio/wav"}})
    EXPECT_EQ(DawApiService::mimeTypeForFormat(format), mime) << format;
}

using RenderExportTest = test::ServiceFlowTest;

// Follows one analysis from the button to the stored contours. The scripted answers are queued in
// the order the flow asks for them: first the accepted job, then its completed result.
TEST_F(RenderExportTest, XrayButtonSendsEnrichedNotesAndTheResultBringsContours) {
  song();
  server.responses.push_back(ok({{"task_id", "t1"}, {"job_id", "x1"}, {"status", "queued"}}));
  server.responses.push_back(complete({{"notes", Json::array({{{"start_time", 0}, {"contour", {0, 5}}}})},
                                       {"continuous_xray", Json::array({{0.0, 60.1}})}}));
  run(state->api().toggleXrayMode());
  // The toggle returns once the job is under way, so the flag is still set here and the result has
  // to be awaited separately.
  EXPECT_TRUE(state->isXrayProcessing);
  ASSERT_TRUE(test::waitUntil([&] { return !state->isXrayProcessing; }, 5000));
  const auto parts = test::parseMultipart(server.requests.at(0));
  EXPECT_EQ(server.requests[0].path, "/analyze-xray");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "task_id");
  EXPECT_EQ(parts[1].body, "vocals");
  const Json manifest = Json::parse(parts[2].body.toStdString());
  EXPECT_EQ(manifest.size(), 2u);
  // target_freq is one of the keys that enrichManifestWithPolyphonicContext adds, so finding it
  // shows that the notes were enriched before being sent.
  EXPECT_TRUE(manifest[0].contains("target_freq"));
  EXPECT_TRUE(state->isXrayMode);
  EXPECT_EQ(state->getStemsWithXray(), std::vector<QString>{"vocals"});
  EXPECT_EQ(state->allStemsContinuousXray.get("vocals")->size(), 1u);
  EXPECT_TRUE(noticeTexts().contains("X-Ray high-resolution tracking complete."));
  EXPECT_EQ(state->undoStack.size(), 2u) << "around the request and after the result";

  // With contours present the button only shows or hides them.
  const size_t sent = server.requests.size();
  // The second toggle has to leave the request count unchanged, since the contours are already
  // held in the state.
  run(state->api().toggleXrayMode());
  EXPECT_FALSE(state->isXrayMode);
  EXPECT_EQ(server.requests.size(), sent);
}

// Each row changes a working session in one way and names the notice that must follow.
// NoSessionNoCache leaves a bass path alone in the cache, so the selected stem is missing and the
// notice lists the keys that are there. SessionRefused keeps the cached audio but has no task id,
// so its 503 answers the attempt to open a session, not the analysis request.
TEST_F(RenderExportTest, XrayFailuresTable) {
  struct Case {
    const char* name;
    std::function<void(TonvikDAWState&)> setup;
    std::deque<CannedResponse> answers;
    const char* notice;
  };
  const std::vector<Case> cases = {
      {"RejectedRequest",
       [](TonvikDAWState&) {},
       {{500, "{}", {}, 0}},
       "Connection error: Server rejected X-Ray request."},
      {"NoSessionNoCache",
       [](TonvikDAWState& s) {
         s.currentTaskId.reset();
         s.stemFilePaths.clear();
         s.stemFilePaths.insertOrAssign("bass", "/nowhere/bass.ogg");
       },
       {},
       "Missing audio data. Available keys: [bass]"},
      {"SessionRefused",
       [](TonvikDAWState& s) { s.currentTaskId.reset(); },
       {{503, "{}", {}, 0}},
       "Connection error: Could not establish background server session."},
  };
  for (const Case& c : cases) {
    // Every case starts from a new state, because the setups remove session data. The spy has to
    // be rebuilt after it, as the previous one was connected to the state just destroyed, and
    // song() must run before the setup that takes parts of it away.
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
    notices = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::noticeRequested);
    song();
    c.setup(*state);
    server.responses = c.answers;
    run(state->api().toggleXrayMode());
    EXPECT_TRUE(noticeTexts().contains(c.notice)) << c.name << ": " << noticeTexts().join(" | ").toStdString();
    EXPECT_FALSE(state->isXrayMode) << c.name;
    EXPECT_FALSE(state->isXrayProcessing) << c.name;
  }
}

// The selected stem is spelled "Vocals" while the cache holds "vocals". The selection has to take
// the cache's spelling for the audio to be found. With no task id the flow first uploads to open a
// session, and the analysis request must then carry the new id, "t9".
TEST_F(RenderExportTest, CaseOfTheSelectedStemFollowsTheCacheBeforeTheSessionUpload) {
  song();
  state->currentTaskId.reset();
  state->selectedStem = "Vocals";
  state->allStemsNotes.insertOrAssign("Vocals", Json::array({note(0, 1)}));
  server.responses.push_back(ok({{"task_id", "t9"}}));
  server.responses.push_back(ok({{"job_id", "x1"}}));
  server.responses.push_back(complete({{"notes", Json::array()}}));
  run(state->api().toggleXrayMode());
  EXPECT_EQ(state->selectedStem, "vocals");
  EXPECT_EQ(server.requests.at(0).path, "/analyze-advanced");
  EXPECT_EQ(test::parseMultipart(server.requests.at(1))[0].body, "t9");
}

// Covers a render from the request to playback. Three requests are expected: the post, the job's
// status and the download of the preview. The rendered file is an 880 Hz tone, so the mix at the
// end can tell which audio is playing.
TEST_F(RenderExportTest, StemRenderPlaysThePreviewInTheStemsPlaceAndCleansTheStem) {
  song();
  const QByteArray rendered = test::sineWav(2, 880);
  server.responses.push_back(ok({{"status", "success"}, {"task_id", "t1"}, {"job_id", "r1"}}));
  server.responses.push_back(complete({{"file_id", "f1"}, {"format", "opus"}}));
  server.responses.push_back({200, rendered, {}, 0});
  run(state->api().renderStemEdits("vocals"));

  const auto& post = server.requests.at(0);
  EXPECT_EQ(post.path, "/batch-render-and-mix");
  const auto parts = test::parseMultipart(post);
  std::vector<QByteArray> names;
  for (const auto& p : parts) names.push_back(p.name);
  // Comparing the whole list fixes the order of the parts as well as their names, and the indexes
  // used below depend on that order.
  EXPECT_EQ(names,
            (std::vector<QByteArray>{"task_id", "is_test_mode", "export_format", "render_data_file", "audio_stems"}));
  EXPECT_EQ(parts[2].body, "opus");
  EXPECT_EQ(parts[3].fileName, "render_data.json");
  EXPECT_EQ(parts[3].contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(parts[4].fileName, "stems_t1_vocals.ogg");
  const Json manifest = Json::parse(parts[3].body.toStdString());
  EXPECT_EQ(manifest["solo_stem"], "vocals");
  EXPECT_EQ(manifest["processing_mode"], "advanced");
  EXPECT_EQ(manifest["edits"].size(), 2u);
  EXPECT_TRUE(manifest["mixer_state"].contains("master"));
  EXPECT_EQ(server.requests.at(2).path, "/api/download-mix/f1?format=opus");

  EXPECT_EQ(*state->stemAudioBuffers.get("vocals_rendered"), rendered);
  const QString path = *state->stemFilePaths.get("vocals_rendered");
  // The preview is requested as opus, but the cached file gets the .ogg extension. Its name is
  // built from the task id and the stem key, which is why both have to be plain names.
  EXPECT_EQ(QFileInfo(path).fileName(), "t1_vocals_rendered.ogg");
  EXPECT_TRUE(QFileInfo::exists(path));
  // The edited source sits under the stem's own key, "vocals", although the rendered bytes and
  // path are filed under "vocals_rendered".
  EXPECT_EQ(audioEngine().sourceInfo(*state->stemSources.get("vocals"))->name, "stem_vocals_edited");
  EXPECT_FALSE(state->dirtyStems.contains("vocals"));
  // The baseline is the serialized text of the notes, so it has to match the current dump
  // character for character, key order included.
  EXPECT_EQ(*state->notesBaselines.get("vocals"), toQ(state->allStemsNotes.get("vocals")->dump()));
  ASSERT_EQ(previews->count(), 1);
  EXPECT_EQ(previews->at(0).at(0).toString(), "Stem updated — tap Play to hear edits.");
  EXPECT_FALSE(state->isRenderingStem);

  // What plays is the rendered audio.
  launchDetached(state->audio().playAllPlayers());
  // This first block is rendered and dropped, so the amplitudes below are measured on audio that
  // follows the start of playback.
  test::renderMix(1024);
  const auto mix = test::renderMix(11025);
  EXPECT_GT(test::toneAmplitude(mix, 2, 0, 880), 0.2);
  EXPECT_LT(test::toneAmplitude(mix, 2, 0, 440), 0.02);
}

// Besides the notice, each row gives the number of requests, which shows how far the flow got
// before it stopped. ServiceSaysNo answers with HTTP 200, so the status inside the body has to be
// checked too. PreviewMissing fails on the third request, after the job has completed.
// PathLikeTask has to stop before anything is sent, because the task id becomes part of file
// names.
TEST_F(RenderExportTest, StemRenderFailuresLeaveTheStemDirty) {
  struct Case {
    const char* name;
    std::function<void(TonvikDAWState&)> setup;
    std::deque<CannedResponse> answers;
    const char* notice;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"NoCacheNoSession",
       [](TonvikDAWState& s) {
         s.currentTaskId.reset();
         s.selectedStem.clear();
         s.stemFilePaths.clear();
       },
       {},
       "Render failed: No valid track state found in cache.",
       0},
      {"ServerError", [](TonvikDAWState&) {}, {{500, "boom", {}, 0}}, "Render failed: Server error 500: boom", 1},
      {"ServiceSaysNo",
       [](TonvikDAWState&) {},
       {{200, R"({"status":"error","message":"bad edits"})", {}, 0}},
       "Render failed: bad edits",
       1},
      {"PreviewMissing",
       [](TonvikDAWState&) {},
       {{200, R"({"status":"success","job_id":"r1"})", {}, 0},
        {200, R"({"status":"complete","result":{"file_id":"f","format":"opus"}})", {}, 0},
        {404, "", {}, 0}},
       "Render failed: Failed to download preview audio.",
       3},
      {"PathLikeTask",
       [](TonvikDAWState& s) { s.currentTaskId = QStringLiteral("../x"); },
       {},
       "Render failed: Refusing a task id or stem key that is not a plain name.",
       0},
  };
  for (const Case& c : cases) {
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
    notices = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::noticeRequested);
    // The server is shared by all the cases, so its log is emptied to let each one count its
    // requests from zero.
    server.requests.clear();
    song();
    c.setup(*state);
    server.responses = c.answers;
    run(state->api().renderStemEdits("vocals"));
    EXPECT_TRUE(noticeTexts().contains(c.notice)) << c.name << ": " << noticeTexts().join(" | ").toStdString();
    EXPECT_EQ(server.requests.size(), c.requests) << c.name;
    // A failed render must keep the stem marked as edited and leave no rendered path behind;
    // otherwise the edits would look as if they were already in the audio.
    EXPECT_TRUE(state->dirtyStems.contains("vocals")) << c.name;
    EXPECT_FALSE(state->stemFilePaths.contains("vocals_rendered")) << c.name;
    EXPECT_FALSE(state->isRenderingStem) << c.name;
  }
}

TEST_F(RenderExportTest, MasterExportSendsEveryCachedStemAndSavesInTheChosenFormat) {
  song();
  // Puts a rendered version into the cache next to the original; the export has to send both files
  // as audio_stems.
  state->stemFilePaths.insertOrAssign("vocals_rendered", cacheFile("t1_vocals_rendered.ogg", test::sineWav(1)));
  server.responses.push_back(ok({{"status", "success"}, {"job_id", "m1"}}));
  server.responses.push_back(complete({{"file_id", "f2"}, {"format", "flac"}}));
  server.responses.push_back({200, "FLACBYTES", {}, 0});
  run(state->api().exportFinalMaster("flac"));
  const auto parts = test::parseMultipart(server.requests.at(0));
  std::vector<QByteArray> names, files;
  for (const auto& p : parts) {
    names.push_back(p.name);
    if (p.name == "audio_stems") files.push_back(p.fileName);
  }
  EXPECT_EQ(names[0], "task_id");
  // The order differs from the stem render, where is_test_mode comes before export_format.
  EXPECT_EQ(names[1], "export_format");
  EXPECT_EQ(names[2], "is_test_mode");
  EXPECT_EQ(files, (std::vector<QByteArray>{"stems_t1_vocals.ogg", "stems_t1_vocals_rendered.ogg"}));
  const Json manifest = Json::parse(parts[3].body.toStdString());
  // The master manifest carries the notes of the stems under all_stems_notes, where the render of
  // a single stem sends edits.
  EXPECT_TRUE(manifest["all_stems_notes"].contains("vocals"));
  EXPECT_FALSE(manifest.contains("edits"));
  ASSERT_EQ(platform.fileSaver->saved.size(), 1u);
  const auto& saved = platform.fileSaver->saved[0];
  EXPECT_EQ(saved.bytes, "FLACBYTES");
  // The saver gets the name and the extension separately, so the dot inside "take.final" is part
  // of the name and not the start of an extension.
  EXPECT_EQ(saved.name, "take.final_tonvik_master");
  EXPECT_EQ(saved.extension, "flac");
  EXPECT_EQ(saved.mimeType, "audio/flac");
  EXPECT_TRUE(noticeTexts().contains("Master mix saved as FLAC."));
  EXPECT_FALSE(state->isExporting);

  // With no answer from the file saver the export has to end as cancelled, even though the service
  // has a finished mix to deliver.
  platform.fileSaver->answer.reset();
  server.responses.push_back(ok({{"status", "success"}, {"job_id", "m2"}}));
  server.responses.push_back(complete({{"file_id", "f3"}, {"format", "wav"}}));
  server.responses.push_back({200, "WAV", {}, 0});
  run(state->api().exportFinalMaster("wav"));
  EXPECT_TRUE(noticeTexts().contains("Export cancelled."));
}

// A marker comes from an analyzed note whose tuning probability is above the threshold, or from an
// AI event. A probability of 0.876 is rounded to 88%, while 0.65 is not enough. For an event the
// label is the severity in capitals followed by the metric name.
TEST_F(RenderExportTest, MarkedStemCarriesFlaggedNotesAndTheSelectedStemsAiEvents) {
  song();
  Json flagged = note(1.5, 2);
  flagged["forensics"] = {{"is_analyzed", true}, {"tuning_probability", 0.876}};
  Json borderline = note(3, 4);
  borderline["forensics"] = {{"is_analyzed", true}, {"tuning_probability", 0.65}};
  state->allStemsNotes.insertOrAssign("vocals", Json::array({flagged, borderline}));
  AiDetectionResult ai;
  ai.events = Json::array({{{"timestamp_sec", 7.25}, {"severity", "high"}, {"metric_name", "Grid Lock"}}});
  state->aiDetectionResult = ai;
  const Json markers = state->api().markersForStem("vocals");
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0]["label"], "[TUNE] Pitch Corrected (88%)");
  EXPECT_EQ(markers[0]["timestamp_sec"], 1.5);
  EXPECT_EQ(markers[1]["label"], "[HIGH] Grid Lock");
  state->selectedStem = "bass";
  EXPECT_EQ(state->api().markersForStem("vocals").size(), 1u) << "AI events only for the selected stem";
  // Selecting vocals again brings the AI event back, so the export below sends two markers.
  state->selectedStem = "vocals";

  // A single answer is enough here: the marked file comes back in the reply itself, with no job to
  // wait for.
  server.responses.push_back({200, "RIFFWAV", {}, 0});
  run(state->api().exportMarkedStem("vocals"));
  const auto parts = test::parseMultipart(server.requests.at(0));
  EXPECT_EQ(server.requests[0].path, "/api/export-marked-stem");
  EXPECT_EQ(Json::parse(parts[2].body.toStdString()).size(), 2u);
  EXPECT_EQ(platform.fileSaver->saved.at(0).name, "take.final_vocals_marked");
  EXPECT_TRUE(noticeTexts().contains("Marked WAV saved successfully."));

  // Bass has no flagged notes, and the AI event belongs to the selected vocals, so the flow ends
  // with a notice.
  run(state->api().exportMarkedStem("bass"));
  EXPECT_TRUE(noticeTexts().contains("No forensic artifacts found to embed for BASS."));
}

TEST_F(RenderExportTest, StemArchiveIsWrittenToTheChosenFileAndACancelIsNoSuccess) {
  song();
  state->projectName = "Ballad";
  state->stemFilePaths.insertOrAssign("bass", cacheFile("t1_bass.ogg", QByteArray(50000, 'b')));
  auto dialogs = std::make_unique<test::ScriptedProjectDialogs>();
  // Ownership of the dialogs moves to the persistence object; the raw pointer is kept so the test
  // can go on changing the script, and is valid as long as that object holds them.
  auto* script = dialogs.get();
  state->persistence().setDialogs(std::move(dialogs));
  QTemporaryDir out;
  // The chosen path has no extension, and the archive is later opened as "stems.zip", so the
  // export has to add it.
  script->savePath = out.filePath("stems");
  run(state->api().exportStemsAsZip());
  EXPECT_EQ(script->suggestedNames, QStringList{"Ballad_stems.zip"});
  EXPECT_TRUE(noticeTexts().contains("All tracks exported successfully as unmixed multi-track stems."));
  int error = 0;
  zip_t* zip = zip_open(QFile::encodeName(out.filePath("stems.zip")).constData(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_get_num_entries(zip, 0), 2);
  // The entries follow the order of the cache, not the alphabet: vocals comes from song(), and
  // bass was added after it.
  EXPECT_STREQ(zip_get_name(zip, 0, 0), "Ballad_stem_vocals.ogg");
  EXPECT_STREQ(zip_get_name(zip, 1, 0), "Ballad_stem_bass.ogg");
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(zip, 1, 0, &st), 0);
  EXPECT_EQ(st.size, 50000u);
  // Unlike the project archive, which stores its audio, this export deflates it: 50000 equal bytes
  // have to shrink to less than 1000.
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_LT(st.comp_size, 1000u) << "deflated";
  zip_close(zip);

  // Clearing the notices lets the comparison below require that the cancelled run gives exactly
  // one, with no success message beside it.
  notices->clear();
  script->savePath.reset();
  run(state->api().exportStemsAsZip());
  EXPECT_EQ(noticeTexts(), QStringList{"Export cancelled."});
  EXPECT_FALSE(state->isExporting);
}

// The test queues no service answer, so the audio has to be made by the application itself. The
// saved bytes are recognized as WAV by the RIFF tag they start with.
TEST_F(RenderExportTest, SynthExportRendersTheSelectedStemsNotesAsWav) {
  song();
  state->songDuration = 2.0;
  run(state->api().exportSynthAudio());
  ASSERT_EQ(platform.fileSaver->saved.size(), 1u);
  EXPECT_TRUE(platform.fileSaver->saved[0].bytes.startsWith("RIFF"));
  EXPECT_EQ(platform.fileSaver->saved[0].name, "take.final_synth");
  EXPECT_TRUE(noticeTexts().contains("Synth audio exported as WAV."));
  EXPECT_FALSE(state->isRenderingSynth);
}

}  // namespace
