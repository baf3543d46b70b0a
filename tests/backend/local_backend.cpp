#include "backend/local_backend.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <sqlite3.h>

namespace tonvik::test {

QString LocalBackend::run(const QStringList& args, const QByteArray& stdinData) const {
  QProcess p;
  p.start(QStringLiteral(TONVIK_BACKEND_PATH), args);
  if (!p.waitForStarted(5000)) throw std::runtime_error("cannot start the backend program");
  if (!stdinData.isEmpty()) p.write(stdinData);
  p.closeWriteChannel();
  if (!p.waitForFinished(20000) || p.exitCode() != 0)
    throw std::runtime_error(("backend command failed: " + args.join(' ') + " " + QString::fromUtf8(p.readAllStandardError()))
                                 .toStdString());
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool LocalBackend::start(QStringList extraServeArgs) {
  try {
    anonKey_ = run({QStringLiteral("keys"), QStringLiteral("--data"), dataDir()});
  } catch (const std::exception& e) {
    error_ = QString::fromUtf8(e.what());
    return false;
  }
  server_ = std::make_unique<QProcess>();
  server_->setProcessChannelMode(QProcess::SeparateChannels);
  QStringList args = {QStringLiteral("serve"), QStringLiteral("--data"), dataDir(), QStringLiteral("--port"),
                      QStringLiteral("0"), QStringLiteral("--quiet"), QStringLiteral("--pwhash"), QStringLiteral("min"),
                      QStringLiteral("--token-rate-limit"), QStringLiteral("100000"),
                      QStringLiteral("--email-interval-ms"), QStringLiteral("0")};
  args += extraServeArgs;
  server_->start(QStringLiteral(TONVIK_BACKEND_PATH), args);
  if (!server_->waitForStarted(5000)) {
    error_ = QStringLiteral("serve did not start");
    return false;
  }
  QByteArray out;
  const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
  for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
    server_->waitForReadyRead(100);
    out += server_->readAllStandardOutput();
  }
  const auto m = listening.match(QString::fromUtf8(out));
  if (!m.hasMatch()) {
    error_ = QStringLiteral("no listening line: ") + QString::fromUtf8(out + server_->readAllStandardError());
    return false;
  }
  url_ = m.captured(1);
  return true;
}

void LocalBackend::stop() {
  if (!server_) return;
  server_->terminate();
  if (!server_->waitForFinished(3000)) server_->kill();
  server_->waitForFinished(1000);
  server_.reset();
}

QString LocalBackend::addUser(const QString& email, const QString& password) {
  return run({QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("--data"), dataDir(),
              QStringLiteral("--email"), email, QStringLiteral("--pwhash"), QStringLiteral("min")},
             password.toUtf8() + '\n');
}

QString LocalBackend::latestVerifyLink(const QString& email) const {
  QDir outbox(dataDir() + QStringLiteral("/outbox"));
  const QStringList names = outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    QFile f(outbox.filePath(*it));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QString mail = QString::fromUtf8(f.readAll());
    if (!mail.contains(QStringLiteral("To: <%1>").arg(email))) continue;
    const auto m = QRegularExpression(QStringLiteral("(http://\\S+/auth/v1/verify\\?\\S+)")).match(mail);
    if (m.hasMatch()) return m.captured(1);
  }
  return {};
}

int LocalBackend::outboxCount() const {
  return QDir(dataDir() + QStringLiteral("/outbox")).entryList({QStringLiteral("*.eml")}, QDir::Files).size();
}

namespace {

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const QString& path) {
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the backend database");
    sqlite3_busy_timeout(db, 5000);
  }
  ~Db() { sqlite3_close(db); }
};

sqlite3_stmt* prepare(sqlite3* db, const QString& sql, const QVariantList& args) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("bad SQL: ") + sqlite3_errmsg(db));
  for (int i = 0; i < args.size(); ++i) {
    const QVariant& v = args[i];
    if (!v.isValid() || v.isNull())
      sqlite3_bind_null(stmt, i + 1);
    else if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong)
      sqlite3_bind_int64(stmt, i + 1, v.toLongLong());
    else
      sqlite3_bind_text(stmt, i + 1, v.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
  }
  return stmt;
}

}  // namespace

std::vector<LocalBackend::Row> LocalBackend::query(const QString& sql, const QVariantList& args) const {
  Db db(dataDir() + QStringLiteral("/backend.sqlite3"));
  sqlite3_stmt* stmt = prepare(db.db, sql, args);
  std::vector<Row> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const QString name = QString::fromUtf8(sqlite3_column_name(stmt, c));
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: row.insert(name, QVariant()); break;
        case SQLITE_INTEGER: row.insert(name, QVariant::fromValue<qlonglong>(sqlite3_column_int64(stmt, c))); break;
        default:
          row.insert(name, QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c))));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

void LocalBackend::exec(const QString& sql, const QVariantList& args) const {
  Db db(dataDir() + QStringLiteral("/backend.sqlite3"));
  sqlite3_stmt* stmt = prepare(db.db, sql, args);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db.db));
}

namespace {
QMutex captureMutex;
QStringList* captured = nullptr;
QtMessageHandler chained = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  {
    QMutexLocker lock(&captureMutex);
    if (captured) captured->append(msg);
  }
  if (chained) chained(type, ctx, msg);
}
}  // namespace

MessageCapture::MessageCapture() {
  QMutexLocker lock(&captureMutex);
  captured = new QStringList;
  previous_ = qInstallMessageHandler(captureHandler);
  chained = previous_;
}

MessageCapture::~MessageCapture() {
  qInstallMessageHandler(previous_);
  QMutexLocker lock(&captureMutex);
  delete captured;
  captured = nullptr;
  chained = nullptr;
}

QStringList MessageCapture::lines() const {
  QMutexLocker lock(&captureMutex);
  return captured ? *captured : QStringList();
}

bool MessageCapture::contains(const QString& text) const {
  for (const QString& line : lines())
    if (line.contains(text)) return true;
  return false;
}

bool MessageCapture::waitFor(const QString& text, int timeoutMs) const {
  return waitUntil([&] { return contains(text); }, timeoutMs);
}

QString redirectLocation(const QString& url) {
  QNetworkAccessManager nam;
  QNetworkRequest request{QUrl(url)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = nam.get(request);
  waitUntil([&] { return reply->isFinished(); }, 5000);
  const QString location = QString::fromUtf8(reply->rawHeader("Location"));
  reply->deleteLater();
  return location;
}

}  // namespace tonvik::test
