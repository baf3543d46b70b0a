/*
 * Shows a text fetched from the backend under a key. The constructor puts a busy indicator and a
 * hidden scroll area in the same body, then starts a coroutine that awaits the text, fills the
 * label and swaps the two. An empty answer shows a fallback sentence.
 */
#include "screens/about_info_screen.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async.h"
#include "services/backend_service.h"

namespace tonvik {

AboutInfoScreen::AboutInfoScreen(QString contentKey, QString title, QWidget* parent)
    : PageScreen(title, parent),
      contentKey_(std::move(contentKey)),
      progress_(busyIndicator(QStringLiteral("aboutProgress"))),
      scroll_(new QScrollArea(this)),
      text_(new QLabel) {
  setObjectName(QStringLiteral("AboutInfoScreen"));
  text_->setObjectName(QStringLiteral("aboutText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  text_->setStyleSheet(QStringLiteral("font-size: 16px; color: #E6E6E6;"));
  text_->setContentsMargins(24, 24, 24, 24);
  scroll_->setWidget(text_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->hide();
  waiting_ = new QWidget(this);
  auto* centre = new QVBoxLayout(waiting_);
  centre->addWidget(progress_, 0, Qt::AlignCenter);
  body()->addWidget(waiting_, 1);
  body()->addWidget(scroll_, 1);
  // Comes last because the coroutine runs at once up to its first wait and may touch the widgets
  // built above.
  launchDetached(load());
}

// Tests explicit hiding, so a page not yet on screen still counts as loading.
bool AboutInfoScreen::isLoading() const { return !waiting_->isHidden(); }

QCoro::Task<> AboutInfoScreen::load() {
  QPointer<AboutInfoScreen> self(this);
  const QString content = co_await BackendService::fetchAppContent(contentKey_);
  if (!self) co_return;
  // Line height 1.5: set on the document, since a label's style has no line height.
  const QString shown = content.isEmpty() ? QStringLiteral("No information available.") : content;
  text_->setTextFormat(Qt::RichText);
  // Escape first, then turn newlines into break tags; the other way round the tags themselves
  // would be escaped and appear as text.
  text_->setText(QStringLiteral("<div style=\"line-height: 150%;\">%1</div>")
                     .arg(shown.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
  // The label's own text is now markup, so the unescaped text is kept beside it.
  text_->setProperty("plainText", shown);
  waiting_->hide();
  scroll_->show();
}

}  // namespace tonvik
