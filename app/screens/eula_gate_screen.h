/*
 * Declares a widget that owns its copy of the terms and shares the service, and that reports its
 * two outcomes differently: success through the onAccepted callback, failure through the notice
 * signal. Its child widgets are exposed for reading and driving from outside.
 */
#pragma once
// The terms screen: the latest Terms of Service must be accepted before the
// workstation opens. There is no way back from it, only forward.
#include <QWidget>
#include <QCoroTask>
#include <functional>
#include <memory>

#include "eula_service/eula_service.h"
#include "screens/notice_bar.h"

class QCheckBox;
class QPushButton;
class QProgressBar;
class QPlainTextEdit;

namespace tonvik {

class EulaGateScreen : public QWidget {
  Q_OBJECT
 public:
  EulaGateScreen(EulaModel eula, QString userId, std::shared_ptr<EulaService> service, std::function<void()> onAccepted,
                 QWidget* parent = nullptr);

  const EulaModel& eula() const { return eula_; }
  bool isChecked() const { return isChecked_; }
  bool isSubmitting() const { return isSubmitting_; }
  QCheckBox* checkBox() const { return checkBox_; }
  QPushButton* agreeButton() const { return agreeButton_; }
  QPlainTextEdit* contentBox() const { return contentBox_; }

  // Completes when the request has been answered, or at once if the box is unticked or a request
  // is already running.
  QCoro::Task<void> _handleAccept();

 signals:
  void notice(const QString& text, tonvik::NoticeKind kind, int durationMs);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void refreshButton();

  EulaModel eula_;
  QString userId_;
  std::shared_ptr<EulaService> service_;
  std::function<void()> onAccepted_;
  // These four are children of the screen, so Qt deletes them with it.
  QCheckBox* checkBox_;
  QPushButton* agreeButton_;
  QProgressBar* progress_;
  QPlainTextEdit* contentBox_;
  bool isChecked_ = false;
  bool isSubmitting_ = false;
};

}  // namespace tonvik
