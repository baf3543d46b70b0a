#pragma once
// A sheet over a host screen: a layer covering the host that closes on a
// click outside the panel or on Esc, and the panel rising from the bottom edge over
// `timings().sheetRise`, kept in place when the host is resized. The sheet
// exists only while open.
#include <QWidget>

namespace tonvik {

class BottomSheet : public QWidget {
  Q_OBJECT
 public:
  explicit BottomSheet(QWidget* host);
  void close();

 protected:
  // Shows the layer and lets `panel` (a child of the sheet) rise into place.
  void open(QWidget* panel);
  // Where the panel sits in the host, by the host's size.
  virtual QRect panelGeometry() const = 0;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* panel_ = nullptr;
};

}  // namespace tonvik
