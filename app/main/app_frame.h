#pragma once
// The application frame: dark theme, en_US locale, mouse drag scrolling, and
// one root screen (the session gate) whose pushed screens are its children.
#include <QWidget>

class QApplication;
class QStackedWidget;

namespace tonvik {

class AppFrame : public QWidget {
  Q_OBJECT
 public:
  explicit AppFrame(QWidget* parent = nullptr);

  void setRootScreen(QWidget* screen);
  QWidget* rootScreen() const { return root_; }

  // Fusion style with a dark palette, applied to the whole application.
  static void applyTheme(QApplication& app);
  // Scroll areas follow a mouse drag as they do a touch drag.
  static void enableDragScrolling(QApplication& app);

 private:
  QStackedWidget* stack_;
  QWidget* root_ = nullptr;
};

}  // namespace tonvik
