#pragma once
// A strip's plug-in slot (a selector of the five names with a gear that opens
// the plug-in's settings) and the live settings dialog: every slider movement
// is stored in the channel and heard at once.
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

class QComboBox;
class QDialog;
class QToolButton;

namespace tonvik {

class TonvikDAWState;

namespace mixer {

class PluginSlot : public QWidget {
  Q_OBJECT
 public:
  // `onChange` receives the chosen name; the strip decides what it means.
  PluginSlot(TonvikDAWState& state, QString channel, QColor accent, std::function<void(const QString&)> onChange,
             QWidget* parent = nullptr);
  static constexpr int kHeightPx = 17;
  // Shows `plugin` without calling `onChange`.
  void setPlugin(const QString& plugin);
  QString plugin() const;
  QComboBox* selector() const { return selector_; }
  QToolButton* gear() const { return gear_; }

 private:
  void restyle();

  TonvikDAWState& state_;
  QString channel_;
  QColor accent_;
  QComboBox* selector_ = nullptr;
  QToolButton* gear_ = nullptr;
};

// "{plugin} Settings" with the plug-in's sliders, each with its value and unit
// beside it, and "Close". Non-modal: the
// workstation keeps playing and redrawing under it. Returns the dialog, which
// deletes itself when closed.
QDialog* showPluginSettingsDialog(TonvikDAWState& state, const QString& channel, const QString& plugin, QColor accent,
                                  QWidget* parent);

}  // namespace mixer
}  // namespace tonvik
