// The administrator's AutoML engine over HTTP on 127.0.0.1: who may use it,
// ingesting a dataset of synthesized takes (hard-tuned ones with instant moves
// as "ai", sung ones with vibrato, drift and glides as "human"), the weight
// search and its effect on the detector, and the training database's backup.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/synth_voice.h"
#include "dsp/ai_vocal_detector.h"
#include "dsp/detector_tuning.h"
#include "service/session_store.h"
#include "service_fixture.h"
#include "tonvik/server/jwt.h"
#include "tonvik/server/sqlite.h"

using namespace tonvik;
using namespace tonvik::processing;
using namespace tonvik::processing::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Used in the service's configuration, in the token's email claim and in the header. The tests
// vary one of these at a time against the others.
constexpr const char* kAdminEmail = "conductor@example.org";

// A hard-tuned take may carry added vibrato (as synthetic voices do) but keeps its instant moves.
struct TakeRecipe {
  // Decides three things: how the voice is sung, which folder the take is written to and which
  // label the detector's features get.
  bool machine;
  // Also names the file, cut to a whole number: -3.0 becomes "take-3.wav". Two takes with the same
  // label therefore need different whole transpositions, or one would overwrite the other.
  double transposeSemitones;
  double vibratoCents;
};

// A machine take moves between notes in no time and leaves drift and jitter at the defaults of the
// options. A human one glides for 90 ms and has both set. Transposition and vibrato apply to
// either kind.
std::vector<float> take(const TakeRecipe& recipe) {
  testfx::SungVoiceOptions options;
  options.transposeSemitones = recipe.transposeSemitones;
  options.vibratoCents = recipe.vibratoCents;
  if (recipe.machine) {
    options.glideSec = 0.0;
  } else {
    options.glideSec = 0.09;
    options.driftCents = 12.0;
    options.jitterCents = 5.0;
  }
  return testfx::makeSungVoice(dsp::kServiceSampleRateHz, options).samples;
}

// The vibrato on the third hard-tuned take hides it from the default weights, which lean on grid lock and
// stillness: the defaults do not separate this set perfectly.
constexpr TakeRecipe kDataset[] = {{true, 0.0, 0.0},   {true, -3.0, 0.0},   {true, 4.0, 20.0},
                                   {false, 0.0, 35.0}, {false, -3.0, 35.0}, {false, 4.0, 35.0}};

class Automl : public ServiceFixture {
 protected:
  // Starts the service with one worker and with token checks on, then sets the administrator and
  // the backup folder through the callback. The tests below therefore don't start it themselves.
  void SetUp() override {
    startService(64 * 1024 * 1024, /*workers=*/1, true, [&](ServiceConfig& config) {
      config.adminEmail = kAdminEmail;
      config.backupDir = backups_.path();
    });
  }

  // Takes the token and the claimed address separately, so that a test can send a header that
  // disagrees with what the token says.
  static httplib::Headers as(const std::string& accessToken, const std::string& claimedEmail = kAdminEmail) {
    return {{"Authorization", "Bearer " + accessToken}, {"x-user-email", claimedEmail}};
  }
  httplib::Headers admin() const { return as(token("admin-user", 3600, kAdminEmail)); }

  // kDataset in the service's dataset folder; returns the takes as the detector hears them.
  std::vector<dsp::LabelledTake> writeDataset() {
    std::vector<dsp::LabelledTake> takes;
    for (const TakeRecipe& recipe : kDataset) {
      const fs::path dir = fs::path(data_.path()) / "automl" / (recipe.machine ? "ai" : "human");
      fs::create_directories(dir);
      const auto samples = take(recipe);
      dsp::AudioBuffer audio;
      audio.channels = {samples};
      encode(audio, dsp::AudioFileFormat::Wav,
             (dir / ("take" + std::to_string(int(recipe.transposeSemitones)) + ".wav")).string());
      // The features come from the samples in memory, brought to the detector's analysis rate, so
      // scores computed in a test can be set against those the service gets from the files.
      auto mono = dsp::resampleMono(samples, dsp::kServiceSampleRateHz, dsp::kAnalysisRateHz);
      takes.push_back({dsp::extractDetectorFeatures(mono.value(), dsp::kAnalysisRateHz), recipe.machine});
    }
    return takes;
  }

  // Starts an action and waits for its job; returns the job's result.
  json run(const std::string& action) {
    // The action may carry a query, as in "optimize?n_trials=20", because it is simply appended to
    // the path.
    auto res = client_->Post("/automl/" + action, admin(), "", "");
    // A function that returns a value can't use the ASSERT macros, so a failure is recorded here
    // and the missing response is then handled by returning null.
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    const json started = json::parse(res->body);
    EXPECT_EQ(started["status"], "started");
    const json done = waitForJob(started["job_id"]);
    EXPECT_EQ(done["status"], "complete") << done.dump();
    return done.value("result", json());
  }

  json status() {
    auto res = client_->Get("/automl/status", admin());
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  // Opens the service's database a second time while the service is running, to see what is really
  // stored and not what the status route reports. If it can't be opened, the test fails and the
  // weights come back empty.
  dsp::DetectorWeights storedWeights() {
    auto store = SessionStore::open(data_.path() + "/processing.db");
    EXPECT_TRUE(store.ok());
    return store.ok() ? (*store)->detectorWeights() : dsp::DetectorWeights{};
  }

  TempDir backups_;
};

// Sends every route as each kind of caller, then asks as the administrator whether anything has
// moved. The dataset is written first, so that an ingest let through by mistake would show up in
// the track counts.
TEST_F(Automl, EveryoneButTheAdministratorIsRefusedAndChangesNothing) {
  writeDataset();
  const long long past = unixNowSec() - 10;
  // The expiry is now - 10 + 3600, still 3590 s ahead, and the claims are the administrator's. The
  // signing key is the only thing wrong with this token.
  const std::string forgedAdmin =
      server::signJwtHs256(json{{"sub", "x"}, {"exp", past + 3600}, {"role", "authenticated"}, {"email", kAdminEmail}},
                           "not-the-signing-secret-not-the-signing-secret");
  // The reverse case: signed with the service's own secret, but expired ten seconds ago.
  const std::string expiredAdmin = server::signJwtHs256(
      json{{"sub", "admin-user"}, {"exp", past}, {"role", "authenticated"}, {"email", kAdminEmail}}, kSecret);
  const struct {
    const char* name;
    httplib::Headers headers;
  } callers[] = {
      {"no_token", {{"x-user-email", kAdminEmail}}},
      {"other_user", as(token("singer", 3600, "singer@example.org"), "singer@example.org")},
      {"other_user_claiming_the_admin_address", as(token("singer", 3600, "singer@example.org"))},
      {"token_without_email", as(token("singer"))},
      {"forged_admin_token", as(forgedAdmin)},
      {"expired_admin_token", as(expiredAdmin)},
      {"not_a_bearer", {{"Authorization", token("admin-user", 3600, kAdminEmail)}}},
  };
  for (const auto& caller : callers) {
    // Adds the caller's name to the failure messages inside the loop, which would otherwise all
    // look alike.
    SCOPED_TRACE(caller.name);
    expectJsonError(client_->Get("/automl/status", caller.headers), 403);
    for (const char* action : {"ingest", "optimize?n_trials=5", "backup"})
      expectJsonError(client_->Post(std::string("/automl/") + action, caller.headers, "", ""), 403);
  }
  const json after = status();
  EXPECT_EQ(after["ai_tracks"], 0);
  EXPECT_EQ(after["human_tracks"], 0);
  EXPECT_EQ(after["trials"], 0);
  // Best parameters appear in the status only after a search, so their absence shows that no
  // optimization was run.
  EXPECT_FALSE(after.contains("best_params"));
  EXPECT_FALSE(after.contains("job")) << "no job was started";
  EXPECT_TRUE(fs::is_empty(backups_.path()));
  EXPECT_EQ(storedWeights(), dsp::defaultDetectorWeights());
}

// Adds four extra entries to the folder to tell apart the ways a file can be passed over, then
// ingests twice and reads the training rows back from the backup.
TEST_F(Automl, IngestIsIdempotentAndTheBackupHoldsTheTrainingRows) {
  writeDataset();
  const fs::path ai = fs::path(data_.path()) / "automl" / "ai";
  // The content is identical under another name, so it counts as unchanged and not as a fourth
  // machine take.
  fs::copy_file(ai / "take0.wav", ai / "same-take-again.wav");
  testsupport::writeFile(ai / "broken.wav", "RIFF but no audio");
  // The text file and the link show up in none of the counts: six added, one unchanged and one
  // skipped account for the takes, the copy and the broken file.
  testsupport::writeFile(ai / "notes.txt", "not a take");
  fs::create_symlink(ai / "take0.wav", ai / "linked.wav");

  const json first = run("ingest");
  EXPECT_EQ(first["ai_tracks"], 3);
  EXPECT_EQ(first["human_tracks"], 3);
  EXPECT_EQ(first["added"], 6);
  EXPECT_EQ(first["unchanged"], 1) << "the copy has the same content";
  ASSERT_EQ(first["skipped"].size(), 1u) << first.dump();
  EXPECT_EQ(first["skipped"][0]["file"], "ai/broken.wav");

  const json second = run("ingest");
  EXPECT_EQ(second["ai_tracks"], 3);
  EXPECT_EQ(second["human_tracks"], 3);
  EXPECT_EQ(second["added"], 0);
  // The six takes plus the copy; the second run recognises them all and adds no rows.
  EXPECT_EQ(second["unchanged"], 7);
  const json counts = status();
  EXPECT_EQ(counts["ai_tracks"], 3);
  EXPECT_EQ(counts["human_tracks"], 3);
  EXPECT_EQ(counts["trials"], 0);

  auto backup = client_->Post("/automl/backup", admin(), "", "");
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->status, 200) << backup->body;
  const std::string file = json::parse(backup->body)["file"];
  // The answer holds a bare file name without a folder, so it is joined with the backup folder
  // here.
  EXPECT_EQ(file.find('/'), std::string::npos);
  auto copy = server::Database::open(fs::path(backups_.path()) / file, server::Database::Access::ReadOnly);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  // The order by label fixes which row comes first, "ai" before "human", so the two steps below
  // can be checked one by one.
  auto rows = (*copy)->prepare("SELECT label, COUNT(*) FROM training_tracks GROUP BY label ORDER BY label");
  ASSERT_EQ(rows.step(), server::StepResult::Row);
  EXPECT_EQ(rows.columnText(0), "ai");
  EXPECT_EQ(rows.columnInt(1), 3);
  ASSERT_EQ(rows.step(), server::StepResult::Row);
  EXPECT_EQ(rows.columnText(0), "human");
  EXPECT_EQ(rows.columnInt(1), 3);
  // No partial file may remain beside the finished backup.
  EXPECT_FALSE(fs::exists(fs::path(backups_.path()) / (file + ".partial")));
}

// Computes the F1 of the default weights in the test itself and uses it as the floor for what the
// search reports, for what it stores and for a fresh scoring of the stored weights.
TEST_F(Automl, OptimizationNeverScoresBelowTheDefaultWeightsAndTheDetectorUsesItsBest) {
  const std::vector<dsp::LabelledTake> takes = writeDataset();
  const double defaultF1 = dsp::verdictF1(takes, dsp::defaultDetectorWeights());
  // If the defaults already separated the set perfectly, the search could not improve on them and
  // the test would say little.
  ASSERT_LT(defaultF1, 1.0) << "the set must leave the search something to find";
  auto early = client_->Post("/automl/optimize?n_trials=20", admin(), "", "");
  expectJsonError(early, 409);  // nothing ingested yet
  // Nothing is ingested yet, and still these get 400 and not the 409 from above: the number of
  // trials is checked before the dataset. Zero, negative, fractional and non-numeric values are
  // refused, and so is 1001.
  for (const char* bad : {"0", "-3", "many", "1001", "2.5"})
    expectJsonError(client_->Post(std::string("/automl/optimize?n_trials=") + bad, admin(), "", ""), 400);
  run("ingest");

  const json result = run("optimize?n_trials=20");
  EXPECT_NEAR(result["baseline_f1"].get<double>(), defaultF1, 1e-4);
  const json after = status();
  EXPECT_EQ(after["trials"], 20);
  EXPECT_GE(after["best_f1"].get<double>(), defaultF1 - 1e-4);
  ASSERT_TRUE(after.contains("best_params"));
  const dsp::DetectorWeights best = after["best_params"].get<dsp::DetectorWeights>();
  for (const char* name : dsp::kDetectorFeatureNames) EXPECT_TRUE(best.contains(name)) << name;
  EXPECT_TRUE(best.contains(dsp::kDetectorBiasName));
  // No tolerance is needed here, since both scores come from the same function over the same
  // takes.
  EXPECT_GE(dsp::verdictF1(takes, best), defaultF1);
  EXPECT_EQ(storedWeights(), best);
  // A search that finds nothing better must leave the defaults in place and not store an equal or
  // worse set.
  if (!result["improved"].get<bool>()) EXPECT_EQ(best, dsp::defaultDetectorWeights());

  // A further run continues the count.
  run("optimize?n_trials=3");
  EXPECT_EQ(status()["trials"], 23);
}

// Starts from weights that are bad on purpose, so that an improvement is certain to be possible,
// and looks at the detector's public answer before and after the search.
TEST_F(Automl, OptimizationReplacesPoorWeightsAndTheDetectorScoresWithTheStoredOnes) {
  const std::vector<dsp::LabelledTake> takes = writeDataset();
  run("ingest");
  // Weights that call every take human: F1 0.
  dsp::DetectorWeights poor;
  for (const char* name : dsp::kDetectorFeatureNames) poor[name] = 0.0;
  // With the features at zero only the bias is left, so the takes can't be told apart and all fall
  // on the human side.
  poor[dsp::kDetectorBiasName] = -3.0;
  {
    // The weights go straight into the database while the service is running, and the block closes
    // this second handle before the detector is asked.
    auto store = SessionStore::open(data_.path() + "/processing.db");
    ASSERT_TRUE(store.ok());
    for (const auto& [name, weight] : poor) ASSERT_TRUE((*store)->setDetectorWeight(name, weight).ok());
  }
  const std::string machineWav = testsupport::readFile(fs::path(data_.path()) / "automl" / "ai" / "take0.wav");
  // Sends the same hard-tuned take each time, so a change in its score can only come from the
  // weights.
  auto inspect = [&] {
    auto res = client_->Post("/detect-ai-vocal",
                             httplib::MultipartFormDataItems{{"files", machineWav, "vocals_check.wav", ""}});
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body)["summary"] : json();
  };
  // The score is already below 50 without a restart, which shows that the running service scores
  // with the stored weights.
  EXPECT_LT(inspect()["ai_probability_score"].get<double>(), 50.0);

  const json result = run("optimize?n_trials=20");
  // No take is called machine, so there are no true positives and F1 is exactly 0. The baseline is
  // thus taken from the stored weights and not from the defaults.
  EXPECT_EQ(result["baseline_f1"], 0.0);
  EXPECT_TRUE(result["improved"].get<bool>());
  const json after = status();
  EXPECT_GT(after["best_f1"].get<double>(), 0.5);
  const dsp::DetectorWeights best = after["best_params"].get<dsp::DetectorWeights>();
  EXPECT_GT(dsp::verdictF1(takes, best), 0.5);
  EXPECT_EQ(storedWeights(), best);

  const json report = inspect();
  // The report names the weights it used, which ties the new score to the set that the search
  // stored.
  EXPECT_EQ(report["weights"].get<dsp::DetectorWeights>(), best);
  EXPECT_GE(report["ai_probability_score"].get<double>(), 50.0) << "the hard-tuned take is now called machine";
}

}  // namespace
