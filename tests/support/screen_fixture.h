#pragma once
// A workstation screen shown offscreen at 1280 × 800 with the engine's
// offline backend and short long-press and sheet timings, for tests that
// drive its widgets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "main/tonvik_daw.h"
#include "main/tonvik_daw_state.h"
#include "support/fake_platform.h"

namespace tonvik::test {

class WorkstationScreenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TonvikDAWState& state() { return screen->state(); }
  // A state change, then the coalesced redraw it schedules.
  void change(const std::function<void()>& f);

  OfflineWorkstationEnvironment env;
  FakePlatform platform;
  ScopedAppContext scope{platform};
  std::unique_ptr<TonvikDAW> screen;
};

}  // namespace tonvik::test
