/*
 * Builds a fixed page with the application's name in large bold type above a one-line subtitle;
 * the equal stretches before and after them keep the pair vertically centred at any window height.
 */
#include "main/placeholder_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "build_config.h"

namespace tonvik {

PlaceholderScreen::PlaceholderScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PlaceholderScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  auto* title = new QLabel(QStringLiteral(TONVIK_APP_NAME), this);
  QFont f = title->font();
  f.setPointSize(28);
  f.setBold(true);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  auto* subtitle = new QLabel(QStringLiteral("Vocal analysis workstation"), this);
  subtitle->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addWidget(subtitle);
  layout->addStretch();
}

}  // namespace tonvik
