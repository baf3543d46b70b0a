#pragma once
// The mixer in its two forms: docked along the bottom of the workstation on
// wide windows (260 px, collapsible), and the studio mixer sheet that slides
// up over the screen. Both show the same strips in the same order: MASTER,
// the original mix when there is one, one per stem, the drum group, SYNTH.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <vector>

#include "ui/bottom_sheet.h"

class QHBoxLayout;
class QToolButton;

namespace tonvik {

class TonvikDAWState;

namespace mixer {

class ChannelStrip;
class DrumSubmixerGroupWidget;
enum class StripForm;

class MixerPanel : public QWidget {
  Q_OBJECT
 public:
  enum class Form { docked, studio };
  MixerPanel(TonvikDAWState& state, Form form, QWidget* parent = nullptr);

  // Rebuilds the strip row when the channels shown changed, else brings the
  // strips up to date.
  void refresh();
  ChannelStrip* strip(const QString& channel) const;
  DrumSubmixerGroupWidget* drumGroup() const { return drumGroup_; }
  // The header's collapse arrow (docked) or close button (studio).
  QToolButton* headerButton() const { return headerButton_; }
  // The channels of the strips, in order ("master", …, "synth").
  std::vector<QString> stripChannels() const;

 signals:
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  std::vector<QString> wantedChannels() const;

  TonvikDAWState& state_;
  Form form_;
  QToolButton* headerButton_ = nullptr;
  QWidget* row_ = nullptr;
  QHBoxLayout* rowLayout_ = nullptr;
  std::vector<ChannelStrip*> strips_;
  DrumSubmixerGroupWidget* drumGroup_ = nullptr;
  std::vector<QString> shown_;
};

// The studio mixer's sheet over `host`: a transparent layer that closes on a
// click outside, and the panel sliding up from the bottom with rounded top
// corners, 90 % of the height in landscape and 52 % in portrait. It exists
// only while open; every change has gone to the state already.
class StudioMixerSheet : public BottomSheet {
  Q_OBJECT
 public:
  StudioMixerSheet(TonvikDAWState& state, QWidget* host);
  MixerPanel* panel() const { return panel_; }
  void refresh();

 protected:
  QRect panelGeometry() const override;

 private:
  MixerPanel* panel_ = nullptr;
};

}  // namespace mixer
}  // namespace tonvik
