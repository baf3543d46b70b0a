/*
 * Builds a fixed colour legend as a vertical stack of rows, each a small painted swatch beside a
 * bold label and a dimmer description. The constructor assembles the whole window once, and a row
 * helper turns colours into style sheet text so that a label can match its swatch. The thresholds
 * in the labels are plain strings, not read from the code that classifies notes, so the two have
 * to be changed together. The opening function keeps the dialog on the stack and blocks in its
 * event loop until the user closes it.
 */
#include "ui/timeline/pitch_color_key_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

// In logical pixels; the asterisk's 12-px font and the 3-px corners are chosen to fit this size.
constexpr int kSwatchPx = 16;
const QColor kDialogBackground{0x21, 0x21, 0x21};

// Keeps the alpha, which QColor::name() would drop. White at 54 per cent has alpha 138 and becomes
// "rgba(255, 255, 255, 0.541)".
QString cssColour(const QColor& c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// A filled rounded square, or an empty one with a white border and an asterisk
// as an edited note shows.
class Swatch : public QWidget {
 public:
  // An outlined swatch ignores `colour`. The fixed size keeps the layout from stretching the
  // square.
  Swatch(QColor colour, bool outlined, QWidget* parent) : QWidget(parent), colour_(colour), outlined_(outlined) {
    setFixedSize(kSwatchPx, kSwatchPx);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Inset by half the 1.5-px pen, so the stroke's outer edge falls on the widget's edge instead
    // of being clipped: the box runs from 0.75 to 15.25 and the stroke covers 0 to 16.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    if (outlined_) {
      p.setPen(QPen(palette::kWhite, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(box, 3, 3);
      QFont f = font();
      f.setBold(true);
      f.setPixelSize(12);
      p.setFont(f);
      p.drawText(rect(), Qt::AlignCenter, QStringLiteral("*"));
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(colour_);
      // Without a pen nothing reaches past the shape, so the fill takes the full rectangle and
      // looks as large as the outlined form.
      p.drawRoundedRect(QRectF(rect()), 3, 3);
    }
  }

 private:
  QColor colour_;
  bool outlined_;
};

// A painter's palette: a rounded board with four paint dots.
QPixmap paletteIcon(int px) {
  QPixmap pm(px, px);
  // A new pixmap's contents are undefined until filled, and the corners around the board are never
  // painted.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The shapes are laid out on a 24-unit square and scaled from there, so at 24 px one unit is one
  // pixel.
  const double s = px / 24.0;
  QPainterPath board;
  board.addEllipse(QRectF(2 * s, 3 * s, 20 * s, 18 * s));
  QPainterPath thumb;
  thumb.addEllipse(QRectF(12 * s, 13 * s, 6 * s, 5 * s));
  // Subtracting the thumb hole leaves it transparent, so the dialog's background shows through.
  p.fillPath(board.subtracted(thumb), palette::kGrey400);
  const QColor dots[] = {palette::kLightBlueAccent, palette::kAmberAccent, palette::kRedAccent, palette::kTealAccent};
  const QPointF at[] = {{7 * s, 9 * s}, {11.5 * s, 6.5 * s}, {16.5 * s, 8 * s}, {7 * s, 14 * s}};
  for (int i = 0; i < 4; ++i) {
    p.setPen(Qt::NoPen);
    p.setBrush(dots[i]);
    p.drawEllipse(at[i], 2.0 * s, 2.0 * s);
  }
  return pm;
}

// The row belongs to `parent`, and its swatch and labels belong to the row; the caller only has to
// place it in a layout.
QWidget* keyRow(QWidget* parent, const QColor& swatch, bool outlined, const QColor& labelColour, const QString& label,
                const QString& description) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(12);
  // Top alignment keeps the swatch level with the label when the description wraps onto more
  // lines.
  layout->addWidget(new Swatch(swatch, outlined, row), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* name = new QLabel(label, row);
  name->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: 13px;").arg(cssColour(labelColour)));
  auto* about = new QLabel(description, row);
  about->setStyleSheet(
      QStringLiteral("color: %1; font-size: 11px;").arg(cssColour(palette::withOpacity(palette::kWhite, 54))));
  about->setWordWrap(true);
  texts->addWidget(name);
  texts->addWidget(about);
  // The texts take all the width the swatch leaves, which gives the wrapping description its room.
  layout->addLayout(texts, 1);
  return row;
}

}  // namespace

PitchColorKeyDialog::PitchColorKeyDialog(QWidget* parent) : QDialog(parent) {
  // The style sheet below selects the dialog by this name; changing only one of them loses the
  // background rule.
  setObjectName(QStringLiteral("pitchColorKeyDialog"));
  setWindowTitle(QStringLiteral("Timeline Color Key"));
  const QPixmap icon = paletteIcon(24);
  setWindowIcon(QIcon(icon));
  setModal(true);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kDialogBackground);
  pal.setColor(QPalette::WindowText, palette::kWhite);
  setPalette(pal);
  setStyleSheet(QStringLiteral("QDialog#pitchColorKeyDialog { background: %1; }"
                               "QPushButton { color: %2; background: transparent; border: none; padding: 6px 12px;"
                               " font-weight: bold; }"
                               "QPushButton:hover { background: rgba(255, 255, 255, 0.08); border-radius: 4px; }")
                    .arg(kDialogBackground.name(), palette::kLightBlueAccent.name()));
  setMinimumWidth(340);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 18, 20, 12);
  outer->setSpacing(6);

  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* iconLabel = new QLabel(this);
  iconLabel->setObjectName(QStringLiteral("pitchColorKeyIcon"));
  iconLabel->setPixmap(icon);
  auto* title = new QLabel(QStringLiteral("Timeline Color Key"), this);
  title->setObjectName(QStringLiteral("pitchColorKeyTitle"));
  title->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: bold;"));
  header->addWidget(iconLabel);
  header->addWidget(title, 1);
  outer->addLayout(header);
  outer->addSpacing(8);

  outer->addWidget(keyRow(this, palette::kLightBlueAccent, false, palette::kLightBlueAccent,
                          QStringLiteral("Perfect Tuning (≤ 10¢)"), QStringLiteral("Studio accurate pitch.")));
  outer->addWidget(keyRow(this, palette::kAmberAccent, false, palette::kAmberAccent,
                          QStringLiteral("Moderate Variance (11-25¢)"), QStringLiteral("Natural human drift.")));
  outer->addWidget(keyRow(this, palette::kRedAccent, false, palette::kRedAccent, QStringLiteral("Poor Tuning (> 25¢)"),
                          QStringLiteral("Requires pitch correction.")));

  auto* divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("pitchColorKeyDivider"));
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 0.12);"));
  outer->addSpacing(4);
  outer->addWidget(divider);
  outer->addSpacing(4);

  outer->addWidget(keyRow(this, palette::kGrey, false, palette::kGrey, QStringLiteral("Grey Notes"),
                          QStringLiteral("Muted notes.")));
  // A plain sample of fading: white at alpha 128, not the value the roll uses, which gives quiet
  // notes 35 per cent of their own colour.
  const QColor faded = palette::withOpacity(palette::kWhite, 50);
  outer->addWidget(keyRow(this, faded, false, faded, QStringLiteral("Faded / Transparent"),
                          QStringLiteral("Quiet notes (Low Amplitude).")));
  // The transparent colour is only a placeholder, since the outlined swatch does not use it.
  outer->addWidget(keyRow(this, Qt::transparent, true, palette::kWhite, QStringLiteral("* Asterisk / White Border"),
                          QStringLiteral("User has manually edited this note.")));

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("pitchColorKeyClose"));
  // As the default button it also answers the Enter key; accept() then ends the exec() that is
  // waiting.
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  outer->addSpacing(8);
  outer->addLayout(buttons);
}

void showPitchColorKeyDialog(QWidget* parent) {
  PitchColorKeyDialog dialog(parent);
  dialog.exec();
}

}  // namespace tonvik::timeline
