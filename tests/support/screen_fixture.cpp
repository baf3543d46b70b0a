/*
 * Gives each test a visible, active screen and removes it afterwards, putting the default timings
 * back once the screen is gone.
 */
#include "support/screen_fixture.h"

#include <QApplication>
#include <QTest>

#include "core/timings.h"
#include "ui/timeline/timeline_canvas.h"

namespace tonvik::test {

void WorkstationScreenTest::SetUp() {
  Timings t;
  t.longPress = std::chrono::milliseconds(60);
  t.sheetRise = std::chrono::milliseconds(1);
  // Set before the screen is built, so its construction already sees the short timings.
  setTimings(t);
  screen = std::make_unique<TonvikDAW>(nullptr);
  // With the ticker stopped, no frames arrive from it between a test's steps.
  screen->canvas()->ticker().stop();
  screen->resize(1280, 800);
  screen->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
  // Shortcuts belong to the active window.
  QApplication::setActiveWindow(screen.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
}

void WorkstationScreenTest::TearDown() {
  screen.reset();
  setTimings(Timings{});
}

void WorkstationScreenTest::change(const std::function<void()>& f) {
  state().update(f);
  QTest::qWait(1);
}

}  // namespace tonvik::test
