#pragma once
// Terms of Service versions and the users' acceptances, read and written
// through the backend's REST tables "license_agreements" and
// "user_eula_acceptances".
#include <QString>
#include <QCoroTask>
#include <optional>

#include "core/json.h"
#include "services/backend_error.h"

namespace tonvik {

class BackendClient;

struct EulaModel {
  int versionNumber = 0;
  QString title;
  QString content;  // plain text

  static EulaModel fromMap(const Json& row);
  bool operator==(const EulaModel&) const = default;
};

// Virtual so the session gate can be driven with a scripted stand-in.
class EulaService {
 public:
  // Without a client, the process-wide one at the time of each call.
  explicit EulaService(BackendClient* client = nullptr);
  virtual ~EulaService() = default;

  // The highest "version_number", or none when the table is empty.
  virtual QCoro::Task<BackendResult<std::optional<EulaModel>>> fetchLatestEula();
  virtual QCoro::Task<BackendResult<bool>> hasUserAcceptedVersion(QString userId, int version);
  virtual QCoro::Task<BackendResult<void>> acceptEula(QString userId, int version);

 private:
  BackendClient* client() const;
  BackendClient* client_;
};

}  // namespace tonvik
