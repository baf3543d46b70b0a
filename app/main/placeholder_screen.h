#pragma once
// The first screen while the session gate is not yet part of the frame.
#include <QWidget>

namespace tonvik {

class PlaceholderScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PlaceholderScreen(QWidget* parent = nullptr);
};

}  // namespace tonvik
