// The interface draws its symbols (the pause button, a chip's hourglass, the
// dossier's shield, ...) as text, so each one needs a font on the system that
// has it: without one the toolkit draws an empty box in its place. Every
// character beyond ASCII in the workstation's string literals is drawn here
// and compared with that box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <map>
#include <set>

namespace {

QImage drawn(const QString& text) {
  QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  QFont font = QApplication::font();
  font.setPixelSize(24);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(image.rect(), Qt::AlignCenter, text);
  return image;
}

bool blank(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != QColor(Qt::white).rgb()) return false;
  return true;
}

// Each character beyond ASCII in a string literal of the workstation's sources, with a file that uses it.
std::map<char32_t, QString> symbolsInSources() {
  static const QRegularExpression literal(QStringLiteral(R"re((?:QStringLiteral\(|\bu8?)"((?:[^"\\]|\\.)*)")re"));
  std::map<char32_t, QString> found;
  QDirIterator it(QStringLiteral(TONVIK_APP_SOURCE_DIR), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString source = QString::fromUtf8(file.readAll());
    for (auto match = literal.globalMatch(source); match.hasNext();) {
      for (const char32_t c : match.next().captured(1).toUcs4())
        if (c > 0x7F) found.emplace(c, QFileInfo(file).fileName());
    }
  }
  return found;
}

TEST(InterfaceSymbols, EveryCharacterTheWorkstationShowsHasAFont) {
  // A private-use character of the last plane: no font here has it, so it shows the toolkit's box.
  const QImage box = drawn(QString::fromUcs4(U"\U0010FFFD", 1));
  ASSERT_FALSE(blank(box)) << "the toolkit draws a box for a character no font has";

  const auto symbols = symbolsInSources();
  ASSERT_TRUE(symbols.contains(U'⏸')) << "the scan must see the pause button's symbol";
  for (const auto& [c, file] : symbols) {
    const QString text = QString::fromUcs4(&c, 1);
    if (text.front().isSpace()) continue;
    SCOPED_TRACE(QStringLiteral("U+%1 %2 in %3").arg(static_cast<uint>(c), 4, 16, QChar('0')).arg(text, file)
                     .toStdString());
    const QImage image = drawn(text);
    EXPECT_FALSE(blank(image));
    EXPECT_NE(image, box);
  }
}

}  // namespace
