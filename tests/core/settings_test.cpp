/*
 * Checks how DeploymentSettings::load combines built-in defaults with a settings file named on the
 * command line or in the environment. The tests write small files into a temporary directory, pass
 * their paths through arguments or a QProcessEnvironment built by hand, and compare single fields
 * with the expected text or with defaults(). The process's own environment is not handed in, so
 * the machine's settings are not what is being compared.
 */
#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>

#include "core/settings.h"

using tonvik::DeploymentSettings;

namespace {
// The file is closed when f leaves scope, so its bytes are on disk before a caller loads the path.
// It lasts only as long as dir does.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& text) {
  const QString path = dir.filePath(QString::fromLatin1(name));
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(text);
  return path;
}
}  // namespace

TEST(DeploymentSettings, DefaultsPointAtTheLocalStackWithoutSecrets) {
  const DeploymentSettings d = DeploymentSettings::defaults();
  EXPECT_TRUE(d.serviceBaseUrl.startsWith(QStringLiteral("http://127.0.0.1:")));
  EXPECT_TRUE(d.backendUrl.startsWith(QStringLiteral("http://127.0.0.1:")));
  EXPECT_FALSE(d.serviceBaseUrl.endsWith('/'));
  EXPECT_TRUE(d.sourceFile.isEmpty());
}

TEST(DeploymentSettings, FileOverridesOnlyTheKeysItHas) {
  QTemporaryDir dir;
  const QString path = writeFile(dir, "tonvik.ini",
                                 "service_base_url=https://service.example/\n"
                                 "backend_anon_key=abc.def.ghi\n"
                                 "documents_dir=/tmp/docs\n");
  QString error;
  const DeploymentSettings s =
      DeploymentSettings::load({"tonvik_pro_client", "--config", path}, QProcessEnvironment(), &error);
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_EQ(s.serviceBaseUrl, QStringLiteral("https://service.example"));  // trailing "/" dropped
  EXPECT_EQ(s.backendAnonKey, QStringLiteral("abc.def.ghi"));
  EXPECT_EQ(s.documentsDir, QStringLiteral("/tmp/docs"));
  // The file has no backend URL, so this field has to come from the defaults.
  EXPECT_EQ(s.backendUrl, DeploymentSettings::defaults().backendUrl);
  EXPECT_FALSE(s.sourceFile.isEmpty());
}

TEST(DeploymentSettings, CommandLineWinsOverEnvironment) {
  QTemporaryDir dir;
  const QString fromArgs = writeFile(dir, "a.ini", "admin_email=args@example.com\n");
  const QString fromEnv = writeFile(dir, "b.ini", "admin_email=env@example.com\n");
  QProcessEnvironment env;
  env.insert(QStringLiteral("TONVIK_CONFIG"), fromEnv);
  // Here the path is joined to the option with "=", while the tests with a separate path argument
  // cover the other spelling. Both files set the same key, so the address shows which one was
  // read.
  EXPECT_EQ(DeploymentSettings::load({"x", "--config=" + fromArgs}, env).adminEmail,
            QStringLiteral("args@example.com"));
  EXPECT_EQ(DeploymentSettings::load({"x"}, env).adminEmail, QStringLiteral("env@example.com"));
}

TEST(DeploymentSettings, UnreadableFileKeepsDefaultsAndSaysWhy) {
  QString error;
  const DeploymentSettings s =
      DeploymentSettings::load({"x", "--config", "/nonexistent/tonvik.ini"}, QProcessEnvironment(), &error);
  // The error has to name the path, and load still returns usable settings.
  EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent/tonvik.ini")));
  EXPECT_EQ(s.serviceBaseUrl, DeploymentSettings::defaults().serviceBaseUrl);
}
