/*
 * A one-line message band with an optional "Ok" button. Both showNotice overloads end in the
 * longer one, which stores the callback, restyles the band, shows it above its siblings and starts
 * the single-shot timer that hides it. One widget serves each notice in turn, so a later call
 * overwrites the text, colours, callback and remaining time of the earlier one.
 */
#include "screens/notice_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace tonvik {

NoticeBar::NoticeBar(QWidget* parent)
    : QFrame(parent), label_(new QLabel(this)), action_(new QPushButton(QStringLiteral("Ok"), this)) {
  setObjectName(QStringLiteral("NoticeBar"));
  label_->setObjectName(QStringLiteral("noticeText"));
  label_->setWordWrap(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 10);
  layout->addWidget(label_, 1);
  action_->setObjectName(QStringLiteral("noticeAction"));
  action_->setFlat(true);
  action_->hide();
  layout->addWidget(action_);
  connect(action_, &QPushButton::clicked, this, [this] {
    hide();
    // The callback runs from a copy and after hide(): it may itself call showNotice, which
    // replaces onOk_ while the old function is still running, and the notice it shows must stay
    // visible.
    if (auto run = onOk_) run();
  });
  hideTimer_.setSingleShot(true);
  connect(&hideTimer_, &QTimer::timeout, this, &QWidget::hide);
  hide();
}

void NoticeBar::showNotice(const QString& text, NoticeKind kind, Millis duration) {
  showNotice(text, kind, duration, {});
}

void NoticeBar::showNotice(const QString& text, NoticeKind kind, Millis duration, std::function<void()> onOk) {
  kind_ = kind;
  onOk_ = std::move(onOk);
  label_->setText(text);
  const char* background = "#323232";
  const char* ink = "white";
  switch (kind) {
    case NoticeKind::success: background = "#2E7D32"; break;
    case NoticeKind::error: background = "#C62828"; break;
    case NoticeKind::workstation:
      background = "black";
      ink = "#FF9800";
      break;
    case NoticeKind::preview: background = "#4A148C"; break;
    case NoticeKind::alert: background = "#FF5252"; break;
    case NoticeKind::teal: background = "#00897B"; break;
    case NoticeKind::plain: break;
  }
  setStyleSheet(QStringLiteral("#NoticeBar { background: %1; border-radius: 4px; } #noticeText { color: %2; } "
                               "#noticeAction { color: white; font-weight: bold; }")
                    .arg(QLatin1String(background), QLatin1String(ink)));
  // An empty function, as the three-argument overload passes, means no button.
  action_->setVisible(static_cast<bool>(onOk_));
  show();
  raise();
  // Starting a running timer restarts it, so a replacing notice gets its full duration.
  hideTimer_.start(static_cast<int>(duration.count()));
}

QString NoticeBar::text() const { return label_->text(); }

}  // namespace tonvik
