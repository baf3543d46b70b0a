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

// configureAudioSession(), the first step, lives in core/app_context.h.

}  // namespace tonvik
