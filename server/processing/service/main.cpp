// tonvik_processing: the local processing service.
//   tonvik_processing serve --data DIR --port PORT [--host HOST] [--backend-url URL]
//                           [--jwt-secret-file FILE] [--admin-email ADDRESS] [--backup-dir DIR]
//                           [--max-upload-mb N] [--max-audio-minutes N] [--workers N] [--request-timeout-ms MS]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "service/processing_service.h"

namespace {

// Status 2 marks a bad command line, while start-up failures return 1.
int usage() {
  std::cerr << "usage: tonvik_processing serve --data DIR --port PORT [--host HOST] [--backend-url URL]\n"
               "                         [--jwt-secret-file FILE] [--admin-email ADDRESS] [--backup-dir DIR]\n"
               "                         [--max-upload-mb N] [--max-audio-minutes N] [--workers N] "
               "[--request-timeout-ms MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tonvik::processing;
  if (argc < 2 || std::string(argv[1]) != "serve") return usage();
  ServiceConfig config;
  config.workerCount = 1;
  std::string secretFile;
  bool havePort = false;
  // Options come strictly in name and value pairs, so a name left at the end without a value leads
  // to the usage text. A repeated option overwrites the earlier value.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    try {
      if (arg == "--data")
        config.dataDir = value;
      else if (arg == "--port")
        config.port = std::stoi(value), havePort = true;
      else if (arg == "--host")
        config.host = value;
      else if (arg == "--backend-url")
        config.backendUrl = value;
      else if (arg == "--jwt-secret-file")
        secretFile = value;
      else if (arg == "--admin-email")
        config.adminEmail = value;
      else if (arg == "--backup-dir")
        config.backupDir = value;
      else if (arg == "--max-upload-mb")
        config.maxUploadBytes = std::stoull(value) * 1024 * 1024;
      else if (arg == "--max-audio-minutes")
        config.maxAudioDurationSec = std::stod(value) * 60.0;
      else if (arg == "--workers")
        config.workerCount = std::stoi(value);
      else if (arg == "--request-timeout-ms")
        config.requestTimeout = std::chrono::milliseconds(std::stoll(value));
      else
        return usage();
    } catch (const std::exception&) {
      // The std::sto* conversions throw on text that is not a number or is out of range.
      return usage();
    }
  }
  // Writing the duration test as !(x > 0) also rejects NaN, which stod accepts as input and which
  // would slip past x <= 0.
  if (config.dataDir.empty() || !havePort || config.port < 0 || config.port > 65535 || config.workerCount < 1 ||
      !(config.maxAudioDurationSec > 0) || config.requestTimeout.count() <= 0)
    return usage();
  // An address without "@" would make nobody the administrator while looking configured.
  if (!config.adminEmail.empty() && config.adminEmail.find('@') == std::string::npos) return usage();
  if (!config.backendUrl.empty() && config.backendUrl.rfind("http://", 0) != 0 &&
      config.backendUrl.rfind("https://", 0) != 0)
    return usage();
  // The environment variable is only a fallback; the command line option wins.
  if (secretFile.empty())
    if (const char* env = std::getenv("TONVIK_JWT_SECRET_FILE")) secretFile = env;
  if (!secretFile.empty()) {
    auto secret = readSecretFile(secretFile);
    // A secret file that was named but cannot be read, or is empty, ends the start-up. Carrying on
    // would run the service with access tokens unchecked.
    if (!secret) {
      std::cerr << "tonvik_processing: " << secret.error().message << "\n";
      return 1;
    }
    config.jwtSecret = secret.value();
  }

  // Signals are taken by a dedicated thread so shutdown runs outside a signal handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This must come before create(), which starts the worker threads: new threads inherit the mask.
  // A thread left with the signals unblocked could receive one and end the process by default
  // action, bypassing sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto service = ProcessingService::create(config);
  if (!service) {
    std::cerr << "tonvik_processing: " << service.error().message << "\n";
    return 1;
  }
  ProcessingService& svc = *service.value();
  // stop() makes the server leave its accept loop, which lets run() below return on the main
  // thread.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    svc.stop();
  });
  // Detached because run() can also return without a signal, and a join would then wait for one
  // that may never come.
  waiter.detach();
  // The port comes from the service, not the config, so that with --port 0 the line shows the one
  // actually bound. std::endl flushes it at once for a reader on a pipe.
  std::cout << "listening on http://" << config.host << ":" << svc.port() << std::endl;
  if (!config.jwtSecret)
    std::cerr << "tonvik_processing: no signing secret configured; access tokens are not checked, and neither "
                 "account deletion nor the administrator's AutoML engine is available\n";
  svc.run();
  // After a signal, stop() may still be joining workers on the other thread. It holds a mutex, so
  // this second call waits for that to finish before main returns; if run() ended by itself, this
  // call does the shutdown.
  svc.stop();
  return 0;
}
