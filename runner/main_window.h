#pragma once
// The runner's main window: hosts the App's content and keeps its own frame
// (size and position) when the content is installed; geometry is restored
// between runs.
#include <QMainWindow>

#include "platform/interfaces.h"

class MainWindow : public QMainWindow, public tonvik::platform::AppHost {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

  void installContent(QWidget* content) override;
  QWidget* window() override { return this; }

 signals:
  void contentInstalled();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void restoreFrame();
  bool announcedShown_ = false;
};
