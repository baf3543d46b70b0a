// Processing speed of the local service, end to end: upload over HTTP on
// 127.0.0.1, then the job (decode, separate, write stems, extract notes) until
// the status document says "complete". Reports multiples of real time for a
// 3-minute synthesized full mix and a 3-minute single vocal stem, and for the
// editing road on that stem: its X-Ray and a render of 200 edited notes, for
// the forensic analyses: AI-vocal detection, rhythm and take alignment, and
// how fast "/health" answers while 200 connections trickle their requests.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "dsp/audio_io.h"
#include "service/processing_service.h"
#include "service/tokens.h"

namespace fs = std::filesystem;
using namespace tonvik;
using nlohmann::json;

namespace {

constexpr int kRateHz = 44100;
constexpr double kSongSec = 180.0;

// A looping eight-bar phrase: a harmonic voice with vibrato over bass and a
// drum pattern, voice in the centre and drums spread, like a pop mix.
dsp::AudioBuffer synthesizeSong(bool voiceOnly, double seconds = kSongSec) {
  const std::size_t total = static_cast<std::size_t>(seconds * kRateHz);
  dsp::AudioBuffer song;
  song.sampleRateHz = kRateHz;
  song.channels.assign(voiceOnly ? 1 : 2, std::vector<float>(total, 0.0f));
  const int melody[] = {60, 62, 64, 67, 65, 64, 62, 69, 71, 72, 67, 60, 64, 65, 62, 60};
  const int bassline[] = {36, 36, 41, 43};
  std::uint32_t noise = 12345;
  double voicePhase = 0.0, bassPhase = 0.0;
  for (std::size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / kRateHz;
    const double beat = t * 2.0;  // 120 BPM
    const int noteIndex = static_cast<int>(beat) % 16;
    const double inNote = beat - std::floor(beat);
    const double gate = inNote < 0.85 ? std::min(1.0, inNote * 20.0) : 0.0;
    const double f0 =
        440.0 * std::pow(2.0, (melody[noteIndex] - 69 + 0.35 * std::sin(2 * M_PI * 5.5 * t) / 1.0 * 0.1) / 12.0);
    voicePhase += 2 * M_PI * f0 / kRateHz;
    double voice = 0.0;
    for (int k = 1; k * f0 < 6000.0; ++k) voice += std::sin(k * voicePhase) / k;
    voice *= 0.12 * gate;
    if (voiceOnly) {
      song.channels[0][i] = static_cast<float>(voice);
      continue;
    }
    const double fb = 440.0 * std::pow(2.0, (bassline[static_cast<int>(beat / 4.0) % 4] - 69) / 12.0);
    bassPhase += 2 * M_PI * fb / kRateHz;
    const double bass = 0.2 * (std::sin(bassPhase) + 0.3 * std::sin(2 * bassPhase));
    const double eighth = t * 4.0;
    const double sinceHit = (eighth - std::floor(eighth)) / 4.0;
    const int step = static_cast<int>(eighth) % 8;
    noise = noise * 1664525u + 1013904223u;
    const double white = static_cast<double>(noise >> 8) / (1u << 24) * 2.0 - 1.0;
    const double kick =
        (step == 0 || step == 4) ? 0.7 * std::exp(-sinceHit / 0.06) * std::sin(2 * M_PI * 55.0 * sinceHit) : 0.0;
    const double snare = (step == 2 || step == 6) ? 0.35 * std::exp(-sinceHit / 0.06) * white : 0.0;
    const double hat = 0.08 * std::exp(-sinceHit / 0.02) * white;
    song.channels[0][i] = static_cast<float>(voice + bass + kick + 0.8 * snare + 0.4 * hat);
    song.channels[1][i] = static_cast<float>(voice + bass + kick + 0.5 * snare + 0.9 * hat);
  }
  return song;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wallSec = -1.0;
  double cpuSec = -1.0;  // the job runs on one thread, so this is its time on one core
  std::string taskId;
  std::vector<std::string> stems;
};

// From sending a request that starts a job to the job's completion; negative on failure.
Timing timeJob(httplib::Client& client, const std::string& path, const httplib::MultipartFormDataItems& items) {
  const auto started = std::chrono::steady_clock::now();
  const double cpuStarted = cpuSeconds();
  auto res = client.Post(path, items);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "%s failed: %s\n", path.c_str(), res ? res->body.c_str() : "no answer");
    return {};
  }
  const std::string jobId = json::parse(res->body)["job_id"];
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto status = client.Get("/get-task-status?task_id=" + jobId);
    if (!status || status->status != 200) return {};
    const json doc = json::parse(status->body);
    if (doc["status"] == "error") {
      std::fprintf(stderr, "job failed: %s\n", doc.value("message", "").c_str());
      return {};
    }
    if (doc["status"] == "complete") {
      Timing timing{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                    cpuSeconds() - cpuStarted,
                    doc["task_id"],
                    {}};
      if (doc["result"].contains("valid_stems")) timing.stems = doc["result"]["valid_stems"];
      return timing;
    }
  }
}

Timing process(httplib::Client& client, const std::string& fileBytes, httplib::MultipartFormDataItems fields) {
  fields.push_back({"file", fileBytes, "song.flac", ""});
  return timeJob(client, "/analyze-advanced", fields);
}

// The process's resident memory in MB: now ("VmRSS") or its peak since the last resetPeakRss() ("VmHWM").
double residentMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
  return -1.0;
}
bool resetPeakRss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// The peak memory of `jobs` full-mix jobs of `minutes` of song run at once (every stem a mix request asks for):
// measured from the moment the uploads are in (the client's copies of the file let go), so that it is the jobs'
// own.
bool longJobs(httplib::Client& client, const fs::path& dir, double minutes, int jobs) {
  const std::string path = (dir / "long.flac").string();
  if (!dsp::writeAudioFile(path, dsp::AudioFileFormat::Flac, synthesizeSong(false, minutes * 60.0)).ok()) return false;
  const double idleMb = residentMb("VmRSS:");
  std::vector<std::string> jobIds;
  for (int j = 0; j < jobs; ++j) {
    httplib::MultipartFormDataItems items{
        {"instruments_json", R"(["bass","drums","piano","other","vocals","instrumental","guitar"])", "", ""},
        {"upload_type", "mix", "", ""},
        {"stem_target", "none", "", ""},
        {"file", readFile(path), "long.flac", ""}};
    auto res = client.Post("/analyze-advanced", items);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "long upload failed: %s\n", res ? res->body.c_str() : "no answer");
      return false;
    }
    jobIds.push_back(json::parse(res->body)["job_id"]);
    if (j == 0 && !resetPeakRss()) return false;
  }
  const auto started = std::chrono::steady_clock::now();
  for (const auto& jobId : jobIds)
    for (;;) {
      auto status = client.Get("/get-task-status?task_id=" + jobId);
      if (!status || status->status != 200) return false;
      const json doc = json::parse(status->body);
      if (doc["status"] == "error") {
        std::fprintf(stderr, "long job failed: %s\n", doc.value("message", "").c_str());
        return false;
      }
      if (doc["status"] == "complete") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  const double wallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("long jobs: %d x %.0f minutes of mix into 12 stems in %.1f s wall; resident %.0f MB idle\n", jobs,
              minutes, wallSec, idleMb);
  std::printf("long_job_minutes=%.0f long_jobs=%d long_job_peak_rss_mb=%.0f\n", minutes, jobs, residentMb("VmHWM:"));
  return true;
}

// The notes of the benchmark voice: one per beat, sounding 85 % of it.
json benchmarkNotes() {
  const int melody[] = {60, 62, 64, 67, 65, 64, 62, 69, 71, 72, 67, 60, 64, 65, 62, 60};
  json notes = json::array();
  for (int beat = 0; beat * 0.5 + 0.5 <= kSongSec; ++beat)
    notes.push_back({{"start_time", beat * 0.5}, {"end_time", beat * 0.5 + 0.425}, {"actual_midi", melody[beat % 16]}});
  return notes;
}

// 200 of the notes edited the ways a user edits them: shifts, vibrato and drift scaled, stretched, muted.
json benchmarkEdits() {
  json notes = benchmarkNotes();
  int edited = 0;
  for (std::size_t k = 0; k < notes.size() && edited < 200; ++k) {
    if (k % 9 >= 5) continue;
    json& n = notes[k];
    switch (edited++ % 6) {
      case 0: n["semitone_shift"] = 1; break;
      case 1: n["cents_shift"] = -50; break;
      case 2: n["vibrato_scale"] = 0.5; break;
      case 3: n["drift_scale"] = 0.0; break;
      case 4: n["time_ratio"] = 1.15; break;
      default: n["isMuted"] = true; break;
    }
  }
  return notes;
}

// X-Ray and an edited render of the 3-minute vocal stem of session `taskId`,
// as the workstation asks for them; CPU seconds of each job (negative on failure).
std::pair<double, double> editingJobs(httplib::Client& client, const std::string& taskId) {
  const Timing xray = timeJob(client, "/analyze-xray",
                              {{"task_id", taskId, "", ""},
                               {"stem_target", "vocals", "", ""},
                               {"notes_manifest", benchmarkNotes().dump(), "", ""}});
  const json manifest{{"mixer_state", json::object()},
                      {"edits", benchmarkEdits()},
                      {"solo_stem", "vocals"},
                      {"processing_mode", "advanced"}};
  const Timing render =
      timeJob(client, "/batch-render-and-mix",
              {{"task_id", taskId, "", ""},
               {"is_test_mode", "false", "", ""},
               {"export_format", "opus", "", ""},
               {"render_data_file", manifest.dump(), "render_data.json", "text/plain; charset=utf-8"}});
  std::printf("xray: %.0f s of vocals: %.2f s CPU, %.2f s wall\n", kSongSec, xray.cpuSec, xray.wallSec);
  std::printf("render: 200 edited notes in %.0f s of vocals, to Opus: %.2f s CPU, %.2f s wall\n", kSongSec,
              render.cpuSec, render.wallSec);
  return {xray.cpuSec, render.cpuSec};
}

// A single-stem upload streamed from `fileBytes`, which every uploader
// shares. httplib's own form upload first builds the whole request as one
// string; ten of those at once kept both cores busy copying and faulting in
// pages in this process, which is load the benchmark put on the machine, not
// load the service put on it (a workstation streams its file).
httplib::Result postStemUpload(httplib::Client& client, const std::string& fileBytes) {
  const std::string boundary = "tonvik-bench-3f9c2a7e51d04b68";
  auto field = [&](const char* name, const char* value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string head = field("upload_type", "stem") + field("stem_target", "vocals") + "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.flac\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::size_t total = head.size() + fileBytes.size() + tail.size();
  return client.Post(
      "/analyze-advanced", total,
      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::string* piece = &head;
        std::size_t at = offset;
        if (at >= head.size()) {
          at -= head.size();
          piece = &fileBytes;
          if (at >= fileBytes.size()) {
            at -= fileBytes.size();
            piece = &tail;
          }
        }
        return sink.write(piece->data() + at, std::min({length, piece->size() - at, std::size_t{256} * 1024}));
      },
      "multipart/form-data; boundary=" + boundary);
}

// Status polls while uploads arrive: what a workstation waiting on its job sees
// when others upload at the same time. Returns the 99th percentile in ms, or
// a negative value when an upload was refused.
double pollP99Ms(int port, const std::string& uploadBytes, const std::string& pollJobId) {
  constexpr int kUploads = 10, kPollers = 50, kPollsEach = 40;
  std::vector<std::vector<double>> latencies(kPollers);
  std::atomic<int> refusedUploads{0};
  std::vector<std::thread> threads;
  for (int u = 0; u < kUploads; ++u) {
    threads.emplace_back([&, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(120, 0);
      client.set_write_timeout(120, 0);
      auto res = postStemUpload(client, uploadBytes);
      // A refused upload would leave the polls without the load they are measured under.
      if (!res || res->status != 200) ++refusedUploads;
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      for (int i = 0; i < kPollsEach; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        auto res = client.Get("/get-task-status?task_id=" + pollJobId);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        latencies[p].push_back(res && res->status == 200 ? ms : 30'000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  for (auto& t : threads) t.join();
  if (refusedUploads > 0) {
    std::fprintf(stderr, "%d of the %d uploads were refused\n", refusedUploads.load(), kUploads);
    return -1.0;
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return all.empty() ? 0.0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// "/health" while 200 connections trickle their requests (a partial request
// line, then one byte a second), as a hostile client without any account
// can: what every other client of the service then sees. Returns the 99th
// percentile in ms of 400 requests from 4 clients, or a negative value when
// the trickling connections could not be opened.
double healthP99UnderTricklingMs(int port) {
  constexpr int kTricklers = 200, kClients = 4, kRequestsEach = 100;
  std::vector<int> trickling;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL) != 22) {
      if (fd >= 0) ::close(fd);
      for (int open : trickling) ::close(open);
      std::fprintf(stderr, "cannot open trickling connection %d\n", i);
      return -1.0;
    }
    trickling.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : trickling) ::send(fd, "X", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach; ++i) {
        httplib::Client client("127.0.0.1", port);  // a new connection each time, the hardest case
        client.set_read_timeout(120, 0);
        const auto sent = std::chrono::steady_clock::now();
        auto res = client.Get("/health");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        latencies[c].push_back(res && res->status == 200 ? ms : 120'000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  trickle.join();
  for (int fd : trickling) ::close(fd);
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return all.empty() ? 0.0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// CPU seconds of one request answered at once (negative on failure).
double timeRequest(httplib::Client& client, const std::string& path, const httplib::MultipartFormDataItems& items) {
  const double cpuStarted = cpuSeconds();
  auto res = client.Post(path, items);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "%s failed: %s\n", path.c_str(), res ? res->body.c_str() : "no answer");
    return -1.0;
  }
  return cpuSeconds() - cpuStarted;
}

// CPU seconds of a take comparison, from the upload to the status query's "success" (negative on failure).
double timeComparison(httplib::Client& client, const std::string& takeA, const std::string& takeB) {
  const double cpuStarted = cpuSeconds();
  auto res =
      client.Post("/api/dual-take/compare", httplib::MultipartFormDataItems{{"session_id", "temp_session", "", ""},
                                                                            {"file_1", takeA, "a.flac", ""},
                                                                            {"file_2", takeB, "b.flac", ""}});
  if (!res || res->status != 200) return -1.0;
  const json started = json::parse(res->body);
  const std::string path =
      "/api/dual-take/status/" + started.value("call_id", "") + "?task_id=" + started.value("task_id", "");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto status = client.Get(path);
    if (!status || status->status != 200) return -1.0;
    const std::string state = json::parse(status->body).value("status", "");
    if (state == "success") return cpuSeconds() - cpuStarted;
    if (state != "processing") return -1.0;
  }
}

struct ForensicFigures {
  double detectCpuSec = -1.0, rhythmCpuSec = -1.0, alignCpuSec = -1.0;
  bool ok() const { return detectCpuSec > 0.0 && rhythmCpuSec > 0.0 && alignCpuSec > 0.0; }
  void print() const {
    std::printf("ai detection: %.0f s of vocals: %.2f s CPU\n", kSongSec, detectCpuSec);
    std::printf("rhythm: %.0f s of mix as the drum audio: %.2f s CPU\n", kSongSec, rhythmCpuSec);
    std::printf("alignment: two %.0f s takes: %.2f s CPU\n", kSongSec, alignCpuSec);
    std::printf("ai_detect_x_realtime=%.1f rhythm_x_realtime=%.1f align_x_realtime=%.1f\n", kSongSec / detectCpuSec,
                kSongSec / rhythmCpuSec, kSongSec / alignCpuSec);
  }
};

// The forensic analyses of a 3-minute song: AI-vocal detection of the vocal
// stem, rhythm of the mix (sent as the drum audio, as a song without a drum
// stem is), and the alignment of the vocal with a copy of it 0.37 s later.
ForensicFigures forensics(httplib::Client& client, const std::string& vocalsFlac, const std::string& mixFlac,
                          const std::string& delayedVocalsFlac) {
  ForensicFigures f;
  f.detectCpuSec = timeRequest(client, "/detect-ai-vocal",
                               httplib::MultipartFormDataItems{{"files", vocalsFlac, "vocals_check.wav", ""}});
  f.rhythmCpuSec = timeRequest(
      client, "/analyze-rhythm",
      httplib::MultipartFormDataItems{{"user_overrides_json", "[]", "", ""}, {"drums_file", mixFlac, "drums.wav", ""}});
  f.alignCpuSec = timeComparison(client, vocalsFlac, delayedVocalsFlac);
  return f;
}

}  // namespace

// Options: --poll-only measures only the status polls under concurrent uploads;
// --trickling-only only "/health" while 200 connections trickle their requests;
// --editing-only only the X-Ray and the render of an edited stem; --forensics-only
// only AI-vocal detection, rhythm and take alignment; --long-job MINUTES [JOBS] only the peak memory of JOBS (1)
// full-mix jobs of that length run at once (long_job_peak_rss_mb, the whole process's: the service runs in it).
int main(int argc, char** argv) {
  const bool longOnly = argc > 2 && std::string(argv[1]) == "--long-job";
  const int jobs = longOnly && argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const bool pollOnly = argc > 1 && std::string(argv[1]) == "--poll-only";
  const bool editingOnly = argc > 1 && std::string(argv[1]) == "--editing-only";
  const bool forensicsOnly = argc > 1 && std::string(argv[1]) == "--forensics-only";
  const bool tricklingOnly = argc > 1 && std::string(argv[1]) == "--trickling-only";
  const fs::path dir = fs::temp_directory_path() / ("tonvik_bench_" + processing::newToken());
  fs::create_directories(dir);
  const std::string mixPath = (dir / "mix.flac").string(), stemPath = (dir / "vocals.flac").string();
  // A separated vocal stem is stereo, and a render's cost follows its channels.
  const std::string editedStemPath = (dir / "vocals_stereo.flac").string();
  const std::string delayedPath = (dir / "vocals_late.flac").string();
  // The long job's own song is written when it runs; nothing else is kept in memory beside it.
  if (!longOnly) {
    dsp::AudioBuffer stereoVoice = synthesizeSong(true);
    stereoVoice.channels.push_back(stereoVoice.channels[0]);
    dsp::AudioBuffer delayedVoice = synthesizeSong(true);
    delayedVoice.channels[0].insert(delayedVoice.channels[0].begin(), static_cast<std::size_t>(0.37 * kRateHz), 0.0f);
    delayedVoice.channels[0].resize(static_cast<std::size_t>(kSongSec * kRateHz));
    if (!dsp::writeAudioFile(delayedPath, dsp::AudioFileFormat::Flac, delayedVoice).ok() ||
        !dsp::writeAudioFile(mixPath, dsp::AudioFileFormat::Flac, synthesizeSong(false)).ok() ||
        !dsp::writeAudioFile(stemPath, dsp::AudioFileFormat::Flac, synthesizeSong(true)).ok() ||
        !dsp::writeAudioFile(editedStemPath, dsp::AudioFileFormat::Flac, stereoVoice).ok()) {
      std::fprintf(stderr, "cannot write the benchmark songs\n");
      return 1;
    }
  }
  processing::ServiceConfig config;
  config.dataDir = (dir / "data").string();
  config.workerCount = jobs;  // one job on one core, as the figure is meant; the long jobs all at once
  auto service = processing::ProcessingService::create(config);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().message.c_str());
    return 1;
  }
  service.value()->start();
  httplib::Client client("127.0.0.1", service.value()->port());
  client.set_read_timeout(600, 0);
  client.set_write_timeout(600, 0);

  if (longOnly) {
    const bool ok = longJobs(client, dir, std::strtod(argv[2], nullptr), jobs);
    service.value()->stop();
    fs::remove_all(dir);
    return ok ? 0 : 1;
  }
  if (tricklingOnly) {
    const double p99 = healthP99UnderTricklingMs(service.value()->port());
    service.value()->stop();
    fs::remove_all(dir);
    if (p99 < 0.0) return 1;
    std::printf("health_p99_ms=%.1f (200 trickling connections)\n", p99);
    return 0;
  }
  if (pollOnly) {
    auto started = client.Post("/analyze-advanced",
                               httplib::MultipartFormDataItems{{"upload_type", "stem", "", ""},
                                                               {"stem_target", "vocals", "", ""},
                                                               {"file", readFile(stemPath), "take.flac", ""}});
    if (!started || started->status != 200) return 1;
    const double p99 = pollP99Ms(service.value()->port(), readFile(stemPath), json::parse(started->body)["job_id"]);
    service.value()->stop();
    fs::remove_all(dir);
    if (p99 < 0.0) return 1;
    std::printf("poll_p99_ms=%.1f (10 uploads, 50 pollers)\n", p99);
    return 0;
  }
  auto editing = [&] {
    const Timing stem =
        process(client, readFile(editedStemPath), {{"upload_type", "stem", "", ""}, {"stem_target", "vocals", "", ""}});
    return stem.cpuSec > 0.0 ? editingJobs(client, stem.taskId) : std::pair{-1.0, -1.0};
  };
  auto forensicRun = [&] { return forensics(client, readFile(stemPath), readFile(mixPath), readFile(delayedPath)); };
  if (forensicsOnly) {
    const ForensicFigures figures = forensicRun();
    service.value()->stop();
    fs::remove_all(dir);
    if (!figures.ok()) return 1;
    figures.print();
    return 0;
  }
  if (editingOnly) {
    const auto [xrayCpuSec, renderCpuSec] = editing();
    service.value()->stop();
    fs::remove_all(dir);
    if (xrayCpuSec <= 0.0 || renderCpuSec <= 0.0) return 1;
    std::printf("render_x_realtime=%.1f xray_x_realtime=%.1f\n", kSongSec / renderCpuSec, kSongSec / xrayCpuSec);
    return 0;
  }
  const Timing mix =
      process(client, readFile(mixPath),
              {{"instruments_json", R"(["bass","drums","piano","other","vocals","instrumental","guitar"])", "", ""},
               {"upload_type", "mix", "", ""},
               {"stem_target", "none", "", ""},
               {"acoustic_profile", "standard", "", ""},
               {"is_test_mode", "false", "", ""}});
  // What the workstation does next: download every stem as Ogg Vorbis, one
  // after the other. Encoding starts in the background when the job ends.
  const auto downloadStarted = std::chrono::steady_clock::now();
  for (const auto& name : mix.stems) {
    auto res = client.Get("/api/stem/" + mix.taskId + "/" + name + "?format=ogg");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "download of %s failed\n", name.c_str());
      return 1;
    }
  }
  const double downloadSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - downloadStarted).count();
  const Timing stem = process(client, readFile(stemPath),
                              {{"instruments_json", R"(["vocals"])", "", ""},
                               {"upload_type", "stem", "", ""},
                               {"stem_target", "vocals", "", ""}});
  const auto [xrayCpuSec, renderCpuSec] = editing();
  const ForensicFigures forensicFigures = forensicRun();
  const double p99 = pollP99Ms(service.value()->port(), readFile(stemPath), stem.taskId);
  const double healthP99 = healthP99UnderTricklingMs(service.value()->port());
  service.value()->stop();
  fs::remove_all(dir);
  if (mix.cpuSec <= 0.0 || stem.cpuSec <= 0.0 || p99 < 0.0 || healthP99 < 0.0 || xrayCpuSec <= 0.0 ||
      renderCpuSec <= 0.0 || !forensicFigures.ok())
    return 1;
  // Wall time includes whatever else the machine is doing; CPU time is the job's cost on one core.
  std::printf("mix: %.0f s of audio into 12 stems: %.2f s CPU, %.2f s wall\n", kSongSec, mix.cpuSec, mix.wallSec);
  std::printf("then downloading the %zu stems as Ogg Vorbis: %.2f s wall\n", mix.stems.size(), downloadSec);
  std::printf("stem: %.0f s of vocals: %.2f s CPU, %.2f s wall\n", kSongSec, stem.cpuSec, stem.wallSec);
  std::printf("poll_p99_ms=%.1f (10 uploads, 50 pollers)\n", p99);
  std::printf("health_p99_ms=%.1f (200 trickling connections)\n", healthP99);
  std::printf("mix_x_realtime=%.1f stem_x_realtime=%.1f\n", kSongSec / mix.cpuSec, kSongSec / stem.cpuSec);
  std::printf("render_x_realtime=%.1f xray_x_realtime=%.1f\n", kSongSec / renderCpuSec, kSongSec / xrayCpuSec);
  forensicFigures.print();
  return 0;
}
