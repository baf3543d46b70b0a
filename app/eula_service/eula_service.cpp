/*
 * Reads the published terms and a user's acceptances from two backend tables and records new
 * acceptances. Each call looks up the client afresh, ends with a client error when there is none,
 * and hands a failed query's error to the caller. Finding no row counts as success, reported as an
 * empty optional or as false.
 */
#include "eula_service/eula_service.h"

#include "services/backend_client.h"

namespace tonvik {
namespace {
BackendError noClient() { return BackendError::clientError(QStringLiteral("The backend client is not initialised")); }
}  // namespace

EulaModel EulaModel::fromMap(const Json& row) {
  EulaModel m;
  m.versionNumber = static_cast<int>(json::integer(row, "version_number", 0));
  m.title = json::text(row, "title");
  m.content = json::text(row, "content");
  return m;
}

EulaService::EulaService(BackendClient* client) : client_(client) {}

BackendClient* EulaService::client() const { return client_ ? client_ : BackendClient::instance(); }

QCoro::Task<BackendResult<std::optional<EulaModel>>> EulaService::fetchLatestEula() {
  BackendClient* c = client();
  if (!c) co_return noClient();
  // Named queries: GCC 12 mishandles temporaries that live across an await.
  RestQuery query = c->from(QStringLiteral("license_agreements"));
  // Sorting by version before limit(1) leaves just the highest one: of versions 1, 2 and 3 the
  // query yields 3.
  query.select().order(QStringLiteral("version_number"), false, true).limit(1);
  auto row = co_await query.maybeSingle();
  if (!row) co_return row.error();
  // The result succeeds but holds no terms; the session gate then has nothing to ask the user.
  if (!row.value()) co_return std::optional<EulaModel>{};
  co_return std::optional<EulaModel>{EulaModel::fromMap(*row.value())};
}

QCoro::Task<BackendResult<bool>> EulaService::hasUserAcceptedVersion(QString userId, int version) {
  BackendClient* c = client();
  if (!c) co_return noClient();
  RestQuery query = c->from(QStringLiteral("user_eula_acceptances"));
  // Both filters are needed: an acceptance of version 2 must not count for version 3.
  query.select().eq(QStringLiteral("user_id"), userId).eq(QStringLiteral("agreement_version"), qint64(version));
  auto row = co_await query.maybeSingle();
  if (!row) co_return row.error();
  co_return row.value().has_value();
}

QCoro::Task<BackendResult<void>> EulaService::acceptEula(QString userId, int version) {
  BackendClient* c = client();
  if (!c) co_return noClient();
  Json row = Json::object();
  row["user_id"] = toStd(userId);
  row["agreement_version"] = version;
  const RestQuery table = c->from(QStringLiteral("user_eula_acceptances"));
  co_return co_await table.insert(std::move(row));
}

}  // namespace tonvik
