// The program's command line, run as a child process: the one stdout line a
// launcher waits for, a clean stop on SIGTERM, refusals of bad arguments, and
// a start after the program was killed in the middle of a job.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "service_fixture.h"
#include "tonvik/server/jwt.h"

namespace fs = std::filesystem;

namespace {

using tonvik::testsupport::ChildProcess;

// The service reads the secret file from the environment too; a stray setting must not leak in.
struct ClearSecretEnvironment {
  // Runs while static objects are initialised, before main and so before a test can start a child
  // that would inherit the variable.
  ClearSecretEnvironment() { unsetenv("TONVIK_JWT_SECRET_FILE"); }
} clearSecretEnvironment;

// The / operator returns a plain string, ready to be an argument, so it can't be chained; joining
// a further part needs fs::path first.
class Scratch : public tonvik::testsupport::TempDir {
 public:
  Scratch() : TempDir("tonvik-cli") {}
  std::string operator/(const std::string& name) const { return file(name); }
};

}  // namespace

TEST(CommandLine, PrintsItsAddressServesAndStopsOnSigterm) {
  Scratch dir;
  // Port 0 lets the system pick a free port, so the test can't collide with another server; the
  // real number is known only from the printed line.
  ChildProcess child(TONVIK_PROCESSING_EXE, {"serve", "--data", dir / "data", "--port", "0"});
  ASSERT_TRUE(child.started());
  // The match keeps iterators into this string, so it must be a named variable that outlives the
  // match.
  const std::string line = child.readLine(std::chrono::seconds(10));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  auto res = client.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(fs::exists(dir / "data/processing.db"));
  // An exit code of 0 means the program handled SIGTERM and returned normally.
  EXPECT_EQ(child.terminate(), 0);
}

TEST(CommandLine, TakesTheAdministratorAndTheBackupFolder) {
  Scratch dir;
  const std::string secret = "command-line-test-signing-secret";
  // The file ends in a newline but the token below is signed without it, so the backup is accepted
  // only if the service drops the newline.
  tonvik::testsupport::writeFile(dir / "secret", secret + "\n");
  ChildProcess child(TONVIK_PROCESSING_EXE, {"serve", "--data", dir / "data", "--port", "0", "--jwt-secret-file",
                                             dir / "secret", "--backend-url", "http://127.0.0.1:9", "--admin-email",
                                             "Admin@Example.org", "--backup-dir", dir / "saved"});
  ASSERT_TRUE(child.started());
  const std::string line = child.readLine(std::chrono::seconds(10));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << line;
  httplib::Client client("127.0.0.1", std::stoi(match[1]));
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The address is in lower case here and in mixed case on the command line, so a 200 also shows
  // that case is ignored.
  const std::string adminToken = tonvik::server::signJwtHs256(
      {{"sub", "admin"}, {"exp", now + 60}, {"role", "authenticated"}, {"email", "admin@example.org"}}, secret);
  auto res = client.Post("/automl/backup", {{"Authorization", "Bearer " + adminToken}}, "", "");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The test never creates the "saved" folder; finding the file there shows that the program made
  // both.
  EXPECT_TRUE(fs::exists(fs::path(dir / "saved") / nlohmann::json::parse(res->body)["file"].get<std::string>()));
  EXPECT_EQ(child.terminate(), 0);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. Exit code 2 goes with a faulty command line, 1 with a well-formed one whose secret
// file doesn't exist.
struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
};

class CommandLineErrors : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CommandLineErrors, ExitWithoutServing) {
  Scratch dir;
  std::vector<std::string> args;
  // Parameters are built before a scratch folder exists, so they carry placeholders: "DATA"
  // becomes the folder's data path here, "MISSING" a path that is never created.
  for (const auto& a : GetParam().args)
    args.push_back(a == "DATA" ? dir / "data" : a == "MISSING" ? dir / "missing" : a);
  ChildProcess child(TONVIK_PROCESSING_EXE, args);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), GetParam().exitCode);
  // Read after the exit, so an announcement would already have been written; an empty line means
  // there was none.
  EXPECT_EQ(child.readLine(std::chrono::milliseconds(100)), "");
}

// From no_data on, each case has a single defect, so its exit code can be put down to that.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(
        BadArgs{"no_command", {}, 2}, BadArgs{"unknown_command", {"run"}, 2},
        BadArgs{"no_data", {"serve", "--port", "0"}, 2}, BadArgs{"no_port", {"serve", "--data", "DATA"}, 2},
        BadArgs{"bad_port", {"serve", "--data", "DATA", "--port", "http"}, 2},
        BadArgs{"unknown_option", {"serve", "--data", "DATA", "--port", "0", "--verbose", "1"}, 2},
        BadArgs{"missing_secret_file", {"serve", "--data", "DATA", "--port", "0", "--jwt-secret-file", "MISSING"}, 1},
        BadArgs{"admin_email_without_at", {"serve", "--data", "DATA", "--port", "0", "--admin-email", "demo"}, 2},
        BadArgs{"admin_email_without_value", {"serve", "--data", "DATA", "--port", "0", "--admin-email"}, 2},
        BadArgs{"backend_url_without_scheme",
                {"serve", "--data", "DATA", "--port", "0", "--backend-url", "127.0.0.1:54321"},
                2}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The port a started service announced, or 0.
int announcedPort(ChildProcess& child) {
  std::smatch match;
  const std::string line = child.readLine(std::chrono::seconds(10));
  if (!std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(match[1]);
}

// Files the process `pid` was still writing (named "*.partial-PID-N" until complete).
std::vector<fs::path> unfinishedWrites(const fs::path& sessions, pid_t pid) {
  std::vector<fs::path> found;
  // With the error code, a sessions folder that doesn't exist yet gives an empty range instead of
  // an exception, so polling may begin early.
  std::error_code ec;
  // The closing dash keeps process 123 from matching files of 1234.
  const std::string mark = ".partial-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::recursive_directory_iterator(sessions, ec))
    if (entry.path().filename().string().find(mark) != std::string::npos) found.push_back(entry.path());
  return found;
}

// A failed request gives "", which equals no status, so a polling caller simply tries again.
std::string statusOf(httplib::Client& client, const std::string& jobId) {
  auto res = client.Get("/get-task-status?task_id=" + jobId);
  return res && res->status == 200 ? nlohmann::json::parse(res->body).value("status", "") : "";
}

}  // namespace

// kill -9 in the middle of a separation: the next start removes the stems it
// was writing, runs the killed job again and the one queued behind it.
TEST(CommandLine, AfterAKillTheNextStartCleansUpAndRunsTheJobsAgain) {
  Scratch dir;
  std::vector<float> samples(30 * 44100);
  // A steady 220 Hz tone plus a 55 Hz one switched every 11025 samples: silent for the first 0.25
  // s, sounding for the next. The peak stays within 0.3 + 0.2 = 0.5, so nothing clips.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * i / 44100.0) +
                                    0.2 * std::sin(2 * M_PI * 55.0 * i / 44100.0) * ((i / 11025) % 2));
  const std::string mix = tonvik::processing::testing::pcm16Wav(44100, samples);
  std::string killedJob, queuedJob;
  // Kept outside the block because the leftovers are searched for by this pid after the child
  // object is gone.
  pid_t killed = 0;
  {
    ChildProcess child(TONVIK_PROCESSING_EXE, {"serve", "--data", dir / "data", "--port", "0"});
    ASSERT_TRUE(child.started());
    const int port = announcedPort(child);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto first = client.Post("/analyze-advanced", httplib::MultipartFormDataItems{{"upload_type", "mix", "", ""},
                                                                                  {"file", mix, "song.wav", ""}});
    auto second = client.Post("/analyze-advanced", httplib::MultipartFormDataItems{{"upload_type", "mix", "", ""},
                                                                                   {"file", mix, "song.wav", ""}});
    ASSERT_TRUE(first && first->status == 200 && second && second->status == 200);
    killedJob = nlohmann::json::parse(first->body)["job_id"];
    queuedJob = nlohmann::json::parse(second->body)["job_id"];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    killed = child.pid();
    while (unfinishedWrites(dir / "data/sessions", killed).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop also ends at its deadline, so a second look tells the two outcomes apart.
    ASSERT_FALSE(unfinishedWrites(dir / "data/sessions", killed).empty()) << "the separation never started writing";
    // The kill must find one job running and one still waiting, or the restart wouldn't cover
    // both.
    ASSERT_EQ(statusOf(client, queuedJob), "queued");
    ::kill(child.pid(), SIGKILL);
    child.wait();
  }
  // Proves the kill left files behind; without it the clean-up check below could pass with nothing
  // to clean.
  ASSERT_FALSE(unfinishedWrites(dir / "data/sessions", killed).empty());

  ChildProcess child(TONVIK_PROCESSING_EXE, {"serve", "--data", dir / "data", "--port", "0"});
  ASSERT_TRUE(child.started());
  const int port = announcedPort(child);
  ASSERT_GT(port, 0);
  // Looked up by the old pid, since the new process may already be writing its own partial files.
  // The check follows the announcement directly, so the clean-up has to be done before the service
  // reports its address.
  for (const auto& left : unfinishedWrites(dir / "data/sessions", killed)) ADD_FAILURE() << "left behind: " << left;
  httplib::Client client("127.0.0.1", port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Ends when both jobs are complete or after 120 s; the checks after the loop turn a timeout into
  // a failure.
  while ((statusOf(client, killedJob) != "complete" || statusOf(client, queuedJob) != "complete") &&
         std::chrono::steady_clock::now() < until) {
    EXPECT_NE(statusOf(client, killedJob), "error");
    EXPECT_NE(statusOf(client, queuedJob), "error");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(statusOf(client, killedJob), "complete");
  EXPECT_EQ(statusOf(client, queuedJob), "complete");
  EXPECT_EQ(child.terminate(), 0);
}
