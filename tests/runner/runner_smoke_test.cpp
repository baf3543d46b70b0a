// Starts the real tonvik_pro_client offscreen, with its own settings folders,
// so nothing of the user's environment is touched (and no window the user has
// open takes the test's launches).
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/interfaces.h"

namespace {

// Launches the real runner binary as a child process and judges it by its exit code, its printed
// lines and the files it leaves. SetUp prepares one environment per test, start() launches a
// process with it, and waitForOutput() follows that process by collecting its output until a
// marker line appears. Tests with two launches wait for the first one's marker before starting the
// second, so it is clear which of them came first. The output buffer belongs to the test and keeps
// growing, so later checks see everything read so far.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env_.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
    env_.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
    env_.insert(QStringLiteral("XDG_CACHE_HOME"), home_.filePath(QStringLiteral("cache")));
    // Launches within a test must agree on display and session whatever the machine has set; the
    // scope test below changes these one at a time.
    env_.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    env_.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("1"));
    // The base is a copy of the whole inherited environment, so a settings path set by the caller
    // has to be taken out again.
    env_.remove(QStringLiteral("TONVIK_CONFIG"));
  }

  // Returns without waiting for the process to come up. The caller owns it, and destroying a
  // QProcess that still runs kills it, so a test that stops early leaves no runner behind. A null
  // env means the fixture's env_; channels_ has to be set before this call.
  std::unique_ptr<QProcess> start(const QStringList& args, const QProcessEnvironment* env = nullptr) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env ? *env : env_);
    p->setProcessChannelMode(channels_);
    p->start(QStringLiteral(TONVIK_RUNNER_PATH), args);
    return p;
  }

  // Appends to seen and searches the whole buffer, so a needle split across two reads is still
  // found, and one collected earlier succeeds without another read. Text taken from the process
  // cannot be read twice, so pass the same buffer for each wait on one process.
  static bool waitForOutput(QProcess& p, const QByteArray& needle, QByteArray& seen, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!seen.contains(needle)) {
      if (t.elapsed() > timeoutMs || p.state() == QProcess::NotRunning) return false;
      // Waits in slices of 100 ms, so the time limit and the process state are looked at again
      // even while nothing is printed.
      p.waitForReadyRead(100);
      seen += p.readAllStandardOutput();
    }
    return true;
  }

  QTemporaryDir home_;
  QProcessEnvironment env_;
  // Read by start() at launch. With separate channels stderr is not searched by waitForOutput(),
  // but stays available for failure messages.
  QProcess::ProcessChannelMode channels_ = QProcess::SeparateChannels;
};

TEST_F(Runner, RegistersThePlatformPluginsInOrder) {
  auto p = start({QStringLiteral("--list-plugins")});
  ASSERT_TRUE(p->waitForFinished(20000));
  EXPECT_EQ(p->exitCode(), 0);
  // The newline after the last name would give an empty entry, which SkipEmptyParts drops. The
  // list comparison that follows is sensitive to order.
  QStringList names = QString::fromUtf8(p->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(names, tonvik::platform::expectedRegistrarOrder());
}

TEST_F(Runner, OpensTheWindowAndExitsCleanlyWhenItCloses) {
  auto p = start({});
  QByteArray out;
  ASSERT_TRUE(waitForOutput(*p, "window shown", out)) << out.toStdString() << p->readAllStandardError().toStdString();
  p->terminate();  // closes the window the normal way
  ASSERT_TRUE(p->waitForFinished(20000));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  // The frame is remembered for the next run.
  QFile runnerConf(home_.filePath(QStringLiteral("config/tonvik/runner.ini")));
  // Opened only after the process has ended, so a file written on the way out is complete. The
  // path lies under the XDG_CONFIG_HOME given in SetUp.
  ASSERT_TRUE(runnerConf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(runnerConf.readAll().contains("geometry"));
}

TEST_F(Runner, TheTerminalHearsInfoLinesOnlyWithVerbose) {
  channels_ = QProcess::MergedChannels;  // the App's lines go to stderr
  // The quiet run has to sit out its full 2 seconds to show that the line stays away; the verbose
  // run goes on as soon as the line appears and may take up to 20 seconds.
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "quiet");
    auto p = start(verbose ? QStringList{QStringLiteral("--verbose")} : QStringList{});
    QByteArray out;
    ASSERT_TRUE(waitForOutput(*p, "window shown", out));
    // The gate's first page is a start-up info line.
    const bool gateSeen = waitForOutput(*p, "Session gate: sign-in", out, verbose ? 20000 : 2000);
    p->terminate();
    ASSERT_TRUE(p->waitForFinished(20000));
    // Picks up what was printed between the last wait and the exit, so the absence checks cover
    // the shutdown too.
    out += p->readAllStandardOutput();
    EXPECT_EQ(gateSeen, verbose) << out.toStdString();
    EXPECT_EQ(out.contains("Audio engine running"), verbose) << out.toStdString();
    EXPECT_FALSE(out.contains("Supabase"));
  }
}

TEST_F(Runner, SecondLaunchHandsItsLinkToTheFirstInstance) {
  auto first = start({});
  QByteArray firstOut;
  ASSERT_TRUE(waitForOutput(*first, "window shown", firstOut));

  auto second = start({QStringLiteral("tonvik://reset-password?code=one-time-secret")});
  QByteArray secondOut;
  ASSERT_TRUE(waitForOutput(*second, "handed over", secondOut)) << secondOut.toStdString();
  // The second process gets no terminate(): it has to end by itself after handing over.
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitCode(), 0);

  // The needle stops before the query, where the code begins. The wait adds to the start-up lines
  // already in firstOut, so the check for the secret covers both.
  ASSERT_TRUE(waitForOutput(*first, "link received for tonvik://reset-password", firstOut)) << firstOut.toStdString();
  EXPECT_FALSE(firstOut.contains("one-time-secret"));  // the code never reaches a log
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(20000));
  EXPECT_EQ(first->exitCode(), 0);
}

TEST_F(Runner, SecondLaunchHandsItsProjectArchiveToTheFirstInstance) {
  auto first = start({});
  QByteArray firstOut;
  ASSERT_TRUE(waitForOutput(*first, "window shown", firstOut));

  const QString archive = home_.filePath(QStringLiteral("Song Take.tvp"));
  // The archive goes over as a file URL in a single argument, with a space in its name. The file
  // is never created; what counts is that its name arrives whole.
  auto second = start({QUrl::fromLocalFile(archive).toString()});
  QByteArray secondOut;
  ASSERT_TRUE(waitForOutput(*second, "handed over", secondOut)) << secondOut.toStdString();
  ASSERT_TRUE(second->waitForFinished(20000));

  ASSERT_TRUE(waitForOutput(*first, "project received: Song Take.tvp", firstOut)) << firstOut.toStdString();
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(20000));
  EXPECT_EQ(first->exitCode(), 0);
}

TEST_F(Runner, APlainSecondLaunchRaisesTheFirstWindow) {
  auto first = start({});
  QByteArray firstOut;
  ASSERT_TRUE(waitForOutput(*first, "window shown", firstOut));
  auto second = start({});
  QByteArray secondOut;
  ASSERT_TRUE(waitForOutput(*second, "handed over", secondOut)) << secondOut.toStdString();
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_FALSE(secondOut.contains("window shown"));
  EXPECT_TRUE(waitForOutput(*first, "raised by another launch", firstOut)) << firstOut.toStdString();
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(20000));
}

TEST_F(Runner, ALaunchOfAnotherScopeOrWithAMicrophoneFileOpensItsOwnWindow) {
  // A case differs from the first launch in one thing: an environment variable, or the arguments
  // when variable is null.
  struct Case {
    const char* what;
    const char* variable;  // changed in the second launch's environment
    QString value;
    QStringList args;
  };
  const QString micFile = home_.filePath(QStringLiteral("tone.wav"));
  const QString otherConfig = home_.filePath(QStringLiteral("other.ini"));
  // Creates an empty file, so that the path given with --config exists.
  QFile(otherConfig).open(QIODevice::WriteOnly);
  const Case cases[] = {
      {"another display", "DISPLAY", QStringLiteral(":1"), {}},
      {"another login session", "XDG_SESSION_ID", QStringLiteral("2"), {}},
      {"another settings folder", "XDG_CONFIG_HOME", home_.filePath(QStringLiteral("config-b")), {}},
      {"another settings file", nullptr, {}, {QStringLiteral("--config"), otherConfig}},
      {"a microphone file", nullptr, {}, {QStringLiteral("--mic-file"), micFile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = start({});
    QByteArray firstOut;
    ASSERT_TRUE(waitForOutput(*first, "window shown", firstOut));

    // Works on a copy, so one case's change reaches neither env_ nor the next case.
    QProcessEnvironment env = env_;
    if (c.variable) env.insert(QString::fromLatin1(c.variable), c.value);
    auto second = start(c.args, &env);
    QByteArray secondOut;
    EXPECT_TRUE(waitForOutput(*second, "window shown", secondOut)) << secondOut.toStdString();
    EXPECT_FALSE(secondOut.contains("handed over"));
    // Gives an unwanted message up to 200 ms to arrive before its absence is checked.
    first->waitForReadyRead(200);
    firstOut += first->readAllStandardOutput();
    EXPECT_FALSE(firstOut.contains("raised by another launch")) << firstOut.toStdString();

    for (QProcess* p : {second.get(), first.get()}) {
      p->terminate();
      ASSERT_TRUE(p->waitForFinished(20000));
      EXPECT_EQ(p->exitCode(), 0);
    }
  }
}

}  // namespace
