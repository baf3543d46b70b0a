/*
 * Runs the backend program as a child process and lets tests look behind its REST interface.
 * Starting asks the program for its key first and then launches the server on the same data
 * folder; user commands, mail lookups and SQL all use that folder, so they work on the server's
 * own data. Each SQL call opens a database connection of its own. Message capture goes through
 * file-level pointers under one mutex, because a Qt message handler is a plain function with no
 * object to write to.
 */
#include "backend/local_backend.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <chrono>

#include "core/json.h"
#include "tonvik/server/sqlite.h"

namespace tonvik::test {

namespace {

std::vector<std::string> stdArgs(const QStringList& args) {
  std::vector<std::string> out;
  for (const QString& a : args) out.push_back(a.toStdString());
  return out;
}

}  // namespace

QString LocalBackend::run(const QStringList& args, const QByteArray& stdinData) const {
  const auto result =
      testsupport::runCommand(TONVIK_BACKEND_PATH, stdArgs(args), stdinData.toStdString(), std::chrono::seconds(20));
  // The message carries the arguments but not the standard input, so a password given that way
  // does not appear in it.
  if (result.exitCode != 0) throw std::runtime_error("backend command failed: " + args.join(' ').toStdString());
  return QString::fromStdString(result.out).trimmed();
}

bool LocalBackend::start(QStringList extraServeArgs) {
  try {
    // This is also the first proof that the program runs at all; a failure becomes false and an
    // error text here, while addUser() lets the exception through.
    anonKey_ = run({QStringLiteral("keys"), QStringLiteral("--data"), dataDir()});
  } catch (const std::exception& e) {
    error_ = QString::fromUtf8(e.what());
    return false;
  }
  QStringList args = {QStringLiteral("serve"),
                      QStringLiteral("--data"),
                      dataDir(),
                      QStringLiteral("--quiet"),
                      QStringLiteral("--pwhash"),
                      QStringLiteral("min"),
                      QStringLiteral("--token-rate-limit"),
                      QStringLiteral("100000"),
                      QStringLiteral("--email-interval-ms"),
                      QStringLiteral("0")};
  args += extraServeArgs;
  server_ = std::make_unique<testsupport::ServerProcess>(TONVIK_BACKEND_PATH, stdArgs(args));
  // Port 0 means that no listening port was found. The first line is copied into the error before
  // reset() destroys the process object that holds it.
  if (server_->port() == 0) {
    error_ = QStringLiteral("no listening line: ") + QString::fromStdString(server_->firstLine());
    server_.reset();
    return false;
  }
  url_ = QStringLiteral("http://127.0.0.1:%1").arg(server_->port());
  return true;
}

void LocalBackend::stop() {
  // With no server this does nothing, so the destructor can follow an explicit stop or a failed
  // start.
  if (!server_) return;
  server_->process().terminate();
  server_.reset();
}

QString LocalBackend::addUser(const QString& email, const QString& password) {
  // The password travels as one line on standard input; the trimmed output is the new user's id.
  return run({QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("--data"), dataDir(),
              QStringLiteral("--email"), email, QStringLiteral("--pwhash"), QStringLiteral("min")},
             password.toUtf8() + '\n');
}

QString LocalBackend::latestVerifyLink(const QString& email) const {
  QDir outbox(dataDir() + QStringLiteral("/outbox"));
  const QStringList names = outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
  // Names are sorted upwards and walked from the end, so "newest" holds as long as later mails get
  // greater file names. Unreadable files, mails to others and mails without a verify link are
  // passed over.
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

std::unique_ptr<server::Database> openDatabase(const QString& dataDir) {
  auto db = server::Database::open((dataDir + QStringLiteral("/backend.sqlite3")).toStdString());
  // Throwing here lets callers use the pointer without a check.
  if (!db.ok()) throw std::runtime_error("cannot open the backend database");
  return std::move(db).value();
}

std::vector<server::SqlValue> sqlValues(const QVariantList& args) {
  std::vector<server::SqlValue> values;
  // Integers stay integers and invalid values become NULL; the rest is bound as text, so true
  // arrives as "true".
  for (const QVariant& v : args) {
    if (!v.isValid() || v.isNull())
      values.emplace_back(nullptr);
    else if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong)
      values.emplace_back(static_cast<std::int64_t>(v.toLongLong()));
    else
      values.emplace_back(v.toString().toStdString());
  }
  return values;
}

}  // namespace

std::vector<LocalBackend::Row> LocalBackend::query(const QString& sql, const QVariantList& args) const {
  auto db = openDatabase(dataDir());
  auto stmt = db->prepare(sql.toStdString());
  stmt.bindAll(sqlValues(args));
  std::vector<Row> rows;
  while (stmt.step() == server::StepResult::Row) {
    Row row;
    for (int c = 0; c < stmt.columnCount(); ++c) {
      const QString name = QString::fromStdString(stmt.columnName(c));
      // Only NULL and integers keep their type. A fraction such as 1.5 comes back as the string
      // "1.5".
      const Json value = stmt.columnJson(c);
      if (value.is_null())
        row.insert(name, QVariant());
      else if (value.is_number_integer())
        row.insert(name, QVariant::fromValue<qlonglong>(value.get<std::int64_t>()));
      else
        row.insert(name, QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump()));
    }
    rows.push_back(row);
  }
  return rows;
}

void LocalBackend::exec(const QString& sql, const QVariantList& args) const {
  auto db = openDatabase(dataDir());
  auto stmt = db->prepare(sql.toStdString());
  stmt.bindAll(sqlValues(args));
  if (!stmt.run().ok()) throw std::runtime_error("SQL failed: " + stmt.errorMessage());
}

namespace {
// There is one set of these for the whole process, so only one MessageCapture may live at a time.
// Null lists mean that nothing is being recorded.
QMutex captureMutex;
QStringList* captured = nullptr;
QList<QtMsgType>* capturedTypes = nullptr;
QtMessageHandler chained = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  {
    // The lock covers the recording alone. The chained handler runs after its release, so nothing
    // it does can block on this mutex.
    QMutexLocker lock(&captureMutex);
    if (captured) captured->append(msg);
    if (capturedTypes) capturedTypes->append(type);
  }
  if (chained) chained(type, ctx, msg);
}
}  // namespace

MessageCapture::MessageCapture() {
  QMutexLocker lock(&captureMutex);
  captured = new QStringList;
  capturedTypes = new QList<QtMsgType>;
  // The lists exist before the handler goes in, and a message from another thread waits for the
  // mutex until the set-up is complete.
  previous_ = qInstallMessageHandler(captureHandler);
  chained = previous_;
}

MessageCapture::~MessageCapture() {
  // The old handler goes back first, so new messages no longer come here while the lists are
  // deleted; a late one finds null.
  qInstallMessageHandler(previous_);
  QMutexLocker lock(&captureMutex);
  delete captured;
  captured = nullptr;
  delete capturedTypes;
  capturedTypes = nullptr;
  chained = nullptr;
}

QStringList MessageCapture::lines() const {
  QMutexLocker lock(&captureMutex);
  return captured ? *captured : QStringList();
}

bool MessageCapture::contains(const QString& text) const {
  // Searches the copy from lines(), which takes and releases the mutex itself. Locking here too
  // would deadlock, as the mutex is not recursive.
  for (const QString& line : lines())
    if (line.contains(text)) return true;
  return false;
}

std::optional<QtMsgType> MessageCapture::typeOf(const QString& text) const {
  QMutexLocker lock(&captureMutex);
  if (!captured) return std::nullopt;
  // Both lists are appended to under one lock, so the same index gives a message and its level.
  for (qsizetype i = 0; i < captured->size(); ++i)
    if (captured->at(i).contains(text)) return capturedTypes->at(i);
  return std::nullopt;
}

bool MessageCapture::waitFor(const QString& text, int timeoutMs) const {
  return waitUntil([&] { return contains(text); }, timeoutMs);
}

QString redirectLocation(const QString& url) {
  QNetworkAccessManager nam;
  QNetworkRequest request{QUrl(url)};
  // The target is an application link that an HTTP client cannot fetch; with the manual policy the
  // redirect itself is the reply, Location header included.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = nam.get(request);
  waitUntil([&] { return reply->isFinished(); }, 5000);
  const QString location = QString::fromUtf8(reply->rawHeader("Location"));
  reply->deleteLater();
  return location;
}

}  // namespace tonvik::test
