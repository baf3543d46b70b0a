#pragma once
// A light observable number (meter levels, the displayed playhead): only the
// widgets that listen to it repaint when it changes, not the whole workstation.
#include <QObject>

namespace tonvik {

class ObservableNumber : public QObject {
  Q_OBJECT
 public:
  explicit ObservableNumber(double initial = 0.0, QObject* parent = nullptr) : QObject(parent), value_(initial) {}
  double value() const { return value_; }
  void setValue(double v) {
    if (v == value_) return;
    value_ = v;
    emit valueChanged(v);
  }

 signals:
  void valueChanged(double value);

 private:
  double value_;
};

}  // namespace tonvik
