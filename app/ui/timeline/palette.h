#pragma once
// The accent and grey colours the timeline, its strips and its dialogs draw with,
// and the one rule for "this colour at n per cent".
#include <QColor>
#include <cmath>

namespace tonvik::palette {

inline const QColor kLightBlueAccent{0x40, 0xC4, 0xFF};
inline const QColor kAmberAccent{0xFF, 0xD7, 0x40};
inline const QColor kRedAccent{0xFF, 0x52, 0x52};
inline const QColor kTealAccent{0x64, 0xFF, 0xDA};
inline const QColor kCyanAccent{0x18, 0xFF, 0xFF};
inline const QColor kDeepOrangeAccent{0xFF, 0x6E, 0x40};
inline const QColor kOrangeAccent{0xFF, 0xAB, 0x40};
inline const QColor kBlueAccent{0x44, 0x8A, 0xFF};
inline const QColor kYellowAccent{0xFF, 0xFF, 0x00};
inline const QColor kGreenAccent{0x69, 0xF0, 0xAE};
inline const QColor kPurpleAccent{0xE0, 0x40, 0xFB};
inline const QColor kBlueGrey{0x60, 0x7D, 0x8B};
inline const QColor kGrey{0x9E, 0x9E, 0x9E};
inline const QColor kGrey400{0xBD, 0xBD, 0xBD};
inline const QColor kGrey850{0x30, 0x30, 0x30};
inline const QColor kGrey900{0x21, 0x21, 0x21};
inline const QColor kBlack87{0, 0, 0, 0xDD};
inline const QColor kWhite{0xFF, 0xFF, 0xFF};
// Behind the roll: the canvas area's own background.
inline const QColor kRollBackground{0x12, 0x12, 0x16};

// `c` with its alpha set to round(255 × percent / 100).
inline QColor withOpacity(QColor c, double percent) {
  c.setAlpha(static_cast<int>(std::lround(255.0 * percent / 100.0)));
  return c;
}

}  // namespace tonvik::palette
