// The service under input built to hurt it: nesting that would exhaust the
// parser's stack, audio whose header promises hours or impossible rates,
// oversized fields, sessions driven by someone who is not their owner, and
// a disk that fills up under an upload.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <filesystem>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace fs = std::filesystem;
using namespace tonvik;
using namespace tonvik::processing;
using namespace tonvik::processing::testing;
using nlohmann::json;

namespace {

std::string detailOf(const httplib::Result& res) {
  if (!res) return "(no answer)";
  const json body = json::parse(res->body, nullptr, false);
  return body.is_object() && body.contains("detail") ? body["detail"].get<std::string>() : res->body;
}

}  // namespace

TEST_F(ServiceFixture, HundredThousandNestedInstrumentsAreRefusedAndTheServiceLives) {
  startService();
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto res = upload(mixForm(tinyWav(), deep));
  ASSERT_TRUE(res) << "the service went away";
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_NE(detailOf(res).find("64"), std::string::npos) << detailOf(res);
  auto health = client_->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(fs::is_empty(data_.path() + "/sessions"));
}

struct RefusedUpload {
  const char* name;
  std::function<std::string()> file;
  std::string detailPart;
};

class UploadLimits : public ServiceFixture, public ::testing::WithParamInterface<RefusedUpload> {};

// The service runs with a 0.2 s duration limit here; tinyWav() plays 0.3 s.
TEST_P(UploadLimits, AreCheckedFromTheHeaderAtUpload) {
  startService(64 * 1024 * 1024, 1, false, [](ServiceConfig& config) { config.maxAudioDurationSec = 0.2; });
  auto res = upload(stemForm(GetParam().file(), "vocals"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_NE(detailOf(res).find(GetParam().detailPart), std::string::npos) << detailOf(res);
  EXPECT_TRUE(fs::is_empty(data_.path() + "/sessions"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadLimits,
    ::testing::Values(
        RefusedUpload{"rate_of_1_hz", [] { return pcm16Wav(1, std::vector<float>(4000, 0.1f)); }, "8000 Hz"},
        RefusedUpload{"rate_of_400_khz", [] { return pcm16Wav(400000, std::vector<float>(4000, 0.1f)); }, "384000 Hz"},
        RefusedUpload{"header_only_wav", [] { return pcm16Wav(44100, {}); }, "no samples"},
        RefusedUpload{"longer_than_the_limit", [] { return tinyWav(); }, "limit of 0.2 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, OversizedTextFieldNamesTheFieldLimit) {
  startService();
  auto form = stemForm(tinyWav(), "bass");
  form.push_back({"notes", std::string(1024 * 1024 + 1, 'a'), "", ""});
  auto res = upload(form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_NE(detailOf(res).find("limit of 1 MB"), std::string::npos) << detailOf(res);
  auto onDemand =
      client_->Post("/generate-stem-on-demand",
                    httplib::MultipartFormDataItems{{"task_id", std::string(1024 * 1024 + 1, 'a'), "", ""}});
  ASSERT_TRUE(onDemand);
  EXPECT_EQ(onDemand->status, 413);
  EXPECT_NE(detailOf(onDemand).find("limit of 1 MB"), std::string::npos) << detailOf(onDemand);
}

TEST_F(ServiceFixture, OnDemandGenerationNeedsTheOwnersToken) {
  startService(64 * 1024 * 1024, /*workers=*/0, /*withSecret=*/true);
  auto form = stemForm(tinyWav(), "bass");
  form.push_back({"access_token", token("user-a"), "", ""});
  auto created = upload(form);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string taskId = json::parse(created->body)["task_id"];

  auto onDemand = [&](const std::optional<std::string>& accessToken) {
    httplib::MultipartFormDataItems items{{"task_id", taskId, "", ""}, {"target_stem", "other", "", ""}};
    if (accessToken) items.push_back({"access_token", *accessToken, "", ""});
    return client_->Post("/generate-stem-on-demand", items);
  };
  const struct {
    const char* name;
    std::optional<std::string> token;
    int status;
  } cases[] = {{"no_token", std::nullopt, 401},
               {"empty_token", std::string(), 401},
               {"another_user", token("user-b"), 403},
               {"owner", token("user-a"), 200}};
  for (const auto& c : cases) {
    auto res = onDemand(c.token);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  // Status stays readable by whoever holds the long random job id.
  auto status = client_->Get("/get-task-status?task_id=" + json::parse(created->body)["job_id"].get<std::string>());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

namespace {

// A data folder on a small file system of its own, so the disk really fills up. Mounting needs
// privileges; where there are none the test is skipped.
class FullDisk : public ServiceFixture {
 protected:
  void SetUp() override {
    mounted_ = ::mount("tonvik-test", data_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") == 0;
    if (!mounted_) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  void TearDown() override {
    stopService();
    if (mounted_) ::umount2(data_.path().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

}  // namespace

TEST_F(FullDisk, AnUploadThatDoesNotFitIs507AndLeavesNothing) {
  startService();
  auto res = upload(stemForm(std::string(4 * 1024 * 1024, '\0'), "vocals"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 507) << res->body;
  EXPECT_NE(detailOf(res).find("disk is full"), std::string::npos) << detailOf(res);
  EXPECT_TRUE(fs::is_empty(data_.path() + "/sessions"));
  // The space the refused upload took is free again.
  auto fits = upload(stemForm(tinyWav(), "vocals"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200) << fits->body;
}

namespace {

// The most memory the process has held, in bytes.
std::size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace

// A text field far over its limit is refused early; the rest of it is dropped as it arrives and the
// connection closed, so the service never holds it (it used to read it on as a next request's line).
TEST_F(ServiceFixture, ARefusedFieldIsNeverHeldInMemory) {
  startService(/*maxUploadBytes=*/512 * kMiB);
  const std::string boundary = "tonvik-field-boundary";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"instruments_json\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::size_t fieldBytes = 256 * kMiB;
  const std::string chunk(64 * 1024, 'a');
  const std::size_t before = peakResidentBytes();
  auto res = client_->Post(
      "/analyze-advanced", head.size() + fieldBytes + tail.size(),
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(head.data(), head.size());
        const std::size_t sent = offset - head.size();
        if (sent >= fieldBytes) return sink.write(tail.data(), tail.size());
        return sink.write(chunk.data(), std::min(chunk.size(), fieldBytes - sent));
      },
      "multipart/form-data; boundary=" + boundary);
  const std::size_t grown = peakResidentBytes() - before;
  // The client sends its whole body before it reads the answer, and still gets it.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413) << res->body;
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  EXPECT_LT(grown, 64 * kMiB) << "the service held " << grown / kMiB << " MB of a refused field";
  auto health = client_->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A request line that never ends is not read on (and kept) past the head's limit.
TEST_F(ServiceFixture, AHeadThatNeverEndsIsNeverHeldInMemory) {
  startService(/*maxUploadBytes=*/512 * kMiB);
  const std::size_t before = peakResidentBytes();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(service_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string chunk = "GET /" + std::string(64 * 1024, 'a');
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < 128 * kMiB && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the service closed the connection
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::size_t grown = peakResidentBytes() - before;
  EXPECT_LT(sent, 128 * kMiB) << "the service kept reading an endless request line";
  EXPECT_LT(grown, 32 * kMiB) << "the service held " << grown / kMiB << " MB of a request line";
}
