#pragma once
// The transient notice at the bottom of a screen: one line of text on a green
// (success), red (error) or neutral band that hides itself after a while. A
// new notice replaces the one showing.
#include <QFrame>
#include <QTimer>

#include "core/timings.h"

class QLabel;

namespace tonvik {

enum class NoticeKind { plain, success, error };

class NoticeBar : public QFrame {
  Q_OBJECT
 public:
  explicit NoticeBar(QWidget* parent = nullptr);

  void showNotice(const QString& text, NoticeKind kind, Millis duration);
  QString text() const;
  NoticeKind kind() const { return kind_; }
  bool isShowing() const { return !isHidden(); }

 private:
  QLabel* label_;
  QTimer hideTimer_;
  NoticeKind kind_ = NoticeKind::plain;
};

}  // namespace tonvik
