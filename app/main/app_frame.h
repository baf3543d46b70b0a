#pragma once
// The application frame: dark theme, en_US locale, mouse drag scrolling, and
// one root screen (the session gate) with the pages opened over it (account,
// feedback, about, dashboard) stacked on top; the last one is shown.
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

  // The frame a widget is shown in; none outside one.
  static AppFrame* of(QWidget* widget);
  // Shows `page` over everything; deleting it shows what was below again.
  void pushPage(QWidget* page);
  // Deletes every page over the root screen.
  void popToRoot();
  QWidget* topPage() const;

  // Fusion style with a dark palette, applied to the whole application.
  static void applyTheme(QApplication& app);
  // Scroll areas follow a mouse drag as they do a touch drag.
  static void enableDragScrolling(QApplication& app);

 private:
  QStackedWidget* stack_;
  QWidget* root_ = nullptr;
};

}  // namespace tonvik
