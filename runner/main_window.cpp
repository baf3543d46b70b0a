/*
 * Restores the saved frame while the window is constructed and writes it back on each close under
 * the same settings key, while content installed in between leaves that frame as it was.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QScreen>
#include <QSettings>
#include <QTextStream>

#include "runner_settings.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Tonvik Pro"));
  setMinimumSize(800, 560);
  restoreFrame();
}

void MainWindow::restoreFrame() {
  QSettings settings = runnerSettings();
  const QByteArray geometry = settings.value(QStringLiteral("window/geometry")).toByteArray();
  // A first run has no stored value, and restoreGeometry returns false for data it cannot use;
  // both fall back to 1280 by 800.
  if (geometry.isEmpty() || !restoreGeometry(geometry)) resize(1280, 800);
}

void MainWindow::installContent(QWidget* content) {
  // Installing a central widget may resize the window to the content's hint;
  // the frame the user chose wins.
  const QRect frame = geometry();
  setCentralWidget(content);
  setGeometry(frame);
  update();
  emit contentInstalled();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Qt sends another show event after a hide, so the flag keeps this to one line per window.
  if (!announcedShown_) {
    announcedShown_ = true;
    QTextStream(stdout) << "tonvik_pro_client: window shown " << width() << "x" << height() << Qt::endl;
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QSettings settings = runnerSettings();
  settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
  settings.sync();
  QMainWindow::closeEvent(event);
}
