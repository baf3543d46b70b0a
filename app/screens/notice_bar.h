#pragma once
// The transient notice at the bottom of a screen: one line of text on a green
// (success), red (error) or neutral band that hides itself after a while. The
// workstation's own notices are orange on black ("workstation") or white on
// deep purple with an "Ok" action ("preview"); an alert is white on red
// accent; the dashboard's successes are white on teal. A new notice replaces the one showing.
#include <QFrame>
#include <QTimer>
#include <functional>

#include "core/timings.h"

class QLabel;
class QPushButton;

namespace tonvik {

enum class NoticeKind { plain, success, error, workstation, preview, alert, teal };

class NoticeBar : public QFrame {
  Q_OBJECT
 public:
  explicit NoticeBar(QWidget* parent = nullptr);

  void showNotice(const QString& text, NoticeKind kind, Millis duration);
  // A preview notice: its "Ok" runs `onOk` and hides the notice.
  void showNotice(const QString& text, NoticeKind kind, Millis duration, std::function<void()> onOk);
  QString text() const;
  QPushButton* actionButton() const { return action_; }
  NoticeKind kind() const { return kind_; }
  bool isShowing() const { return !isHidden(); }

 private:
  QLabel* label_;
  QPushButton* action_;
  std::function<void()> onOk_;
  QTimer hideTimer_;
  NoticeKind kind_ = NoticeKind::plain;
};

}  // namespace tonvik
