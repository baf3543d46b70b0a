#pragma once
// The start-up sequence: each step completes before the next begins.
#include <QCoroTask>
#include <QString>
#include <functional>
#include <vector>

namespace tonvik {

struct StartupStep {
  QString name;
  std::function<QCoro::Task<>()> run;
};

// Audio session, backend client, audio engine, error reporting, frame.
std::vector<StartupStep> defaultStartupSteps();

QCoro::Task<> runStartupSteps(std::vector<StartupStep> steps);

// Asks the platform for a music-playback audio session; a refusal is ignored.
QCoro::Task<> configureAudioSession();

}  // namespace tonvik
