#include "screens/notice_bar.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tonvik {

NoticeBar::NoticeBar(QWidget* parent) : QFrame(parent), label_(new QLabel(this)) {
  setObjectName(QStringLiteral("NoticeBar"));
  label_->setObjectName(QStringLiteral("noticeText"));
  label_->setWordWrap(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 10);
  layout->addWidget(label_);
  hideTimer_.setSingleShot(true);
  connect(&hideTimer_, &QTimer::timeout, this, &QWidget::hide);
  hide();
}

void NoticeBar::showNotice(const QString& text, NoticeKind kind, Millis duration) {
  kind_ = kind;
  label_->setText(text);
  const char* background = kind == NoticeKind::success ? "#2E7D32" : kind == NoticeKind::error ? "#C62828" : "#323232";
  setStyleSheet(QStringLiteral("#NoticeBar { background: %1; border-radius: 4px; } #noticeText { color: white; }")
                    .arg(QLatin1String(background)));
  show();
  raise();
  hideTimer_.start(static_cast<int>(duration.count()));
}

QString NoticeBar::text() const { return label_->text(); }

}  // namespace tonvik
