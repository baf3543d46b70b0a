/*
 * Builds the frame shared by the pages: a fixed-height title bar over an empty layout that
 * subclasses fill through body(). The back arrow only emits closeRequested; the page neither hides
 * nor deletes itself.
 */
#include "screens/page_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tonvik {

PageScreen::PageScreen(const QString& title, QWidget* parent)
    : QWidget(parent),
      bar_(new QWidget(this)),
      barRow_(new QHBoxLayout(bar_)),
      title_(new QLabel(title, bar_)),
      back_(new QToolButton(bar_)),
      body_(new QVBoxLayout) {
  // The page lies over other content, so it has to paint its own background.
  setAutoFillBackground(true);
  bar_->setObjectName(QStringLiteral("pageBar"));
  bar_->setAttribute(Qt::WA_StyledBackground);
  bar_->setFixedHeight(48);
  back_->setObjectName(QStringLiteral("backButton"));
  back_->setText(QStringLiteral("←"));
  back_->setToolTip(QStringLiteral("Back"));
  back_->setAutoRaise(true);
  title_->setObjectName(QStringLiteral("pageTitle"));
  barRow_->setContentsMargins(8, 0, 8, 0);
  barRow_->addWidget(back_);
  barRow_->addWidget(title_, 1);
  setBarStyle(QStringLiteral("#1A1A1A"), QStringLiteral("#EEE"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(bar_);
  // The stretch of 1 gives the body all the height the 48-pixel bar leaves.
  column->addLayout(body_, 1);
  connect(back_, &QToolButton::clicked, this, &PageScreen::closeRequested);
}

// Replaces the bar's whole style sheet, so a subclass can call it after the constructor has set
// the default colours.
void PageScreen::setBarStyle(const QString& background, const QString& ink) {
  bar_->setStyleSheet(QStringLiteral("#pageBar { background: %1; } #pageBar QLabel, #pageBar QToolButton { color: %2; "
                                     "font-size: 17px; }")
                          .arg(background, ink));
}

QProgressBar* PageScreen::busyIndicator(const QString& objectName) {
  auto* bar = new QProgressBar(this);
  bar->setObjectName(objectName);
  // An empty range, 0 to 0, makes Qt draw a moving busy bar instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(160);
  return bar;
}

QToolButton* PageScreen::addBarAction(const QString& symbol, const QString& tooltip) {
  auto* b = new QToolButton(bar_);
  b->setText(symbol);
  b->setToolTip(tooltip);
  // The tooltip doubles as the object name, so rewording it also changes the name a lookup must
  // use.
  b->setObjectName(tooltip);
  b->setAutoRaise(true);
  barRow_->addWidget(b);
  return b;
}

}  // namespace tonvik
