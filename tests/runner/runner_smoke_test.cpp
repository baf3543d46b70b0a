// Starts the real tonvik_pro_client offscreen, with its own settings folders
// and instance name, so nothing of the user's environment is touched.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include "platform/interfaces.h"

namespace {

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
    env_.insert(QStringLiteral("TONVIK_INSTANCE_NAME"),
                QStringLiteral("tonvik-test-") + QUuid::createUuid().toString(QUuid::Id128));
  }

  std::unique_ptr<QProcess> start(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env_);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QStringLiteral(TONVIK_RUNNER_PATH), args);
    return p;
  }

  static bool waitForOutput(QProcess& p, const QByteArray& needle, QByteArray& seen, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!seen.contains(needle)) {
      if (t.elapsed() > timeoutMs || p.state() == QProcess::NotRunning) return false;
      p.waitForReadyRead(100);
      seen += p.readAllStandardOutput();
    }
    return true;
  }

  QTemporaryDir home_;
  QProcessEnvironment env_;
};

TEST_F(Runner, RegistersThePlatformPluginsInOrder) {
  auto p = start({QStringLiteral("--list-plugins")});
  ASSERT_TRUE(p->waitForFinished(20000));
  EXPECT_EQ(p->exitCode(), 0);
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
  ASSERT_TRUE(runnerConf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(runnerConf.readAll().contains("geometry"));
}

TEST_F(Runner, SecondLaunchHandsItsLinkToTheFirstInstance) {
  auto first = start({});
  QByteArray firstOut;
  ASSERT_TRUE(waitForOutput(*first, "window shown", firstOut));

  auto second = start({QStringLiteral("tonvik://reset-password?code=one-time-secret")});
  QByteArray secondOut;
  ASSERT_TRUE(waitForOutput(*second, "handed over", secondOut)) << secondOut.toStdString();
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitCode(), 0);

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
  auto second = start({QUrl::fromLocalFile(archive).toString()});
  QByteArray secondOut;
  ASSERT_TRUE(waitForOutput(*second, "handed over", secondOut)) << secondOut.toStdString();
  ASSERT_TRUE(second->waitForFinished(20000));

  ASSERT_TRUE(waitForOutput(*first, "project received: Song Take.tvp", firstOut)) << firstOut.toStdString();
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(20000));
  EXPECT_EQ(first->exitCode(), 0);
}

}  // namespace
