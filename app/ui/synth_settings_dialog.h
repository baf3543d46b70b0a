#pragma once
// "Synth Settings": waveform, envelope and pitch source of the note synthesizer.
// The dialog knows nothing of the workstation: it starts from the caller's
// settings and hands every change back as a whole new SynthSettings, which the
// caller stores and redraws from.
#include <QDialog>
#include <functional>
#include <optional>

#include "models/synth_settings.h"

class QWidget;

namespace tonvik {

struct SynthSettingsCallbacks {
  std::function<void(const SynthSettings&)> settingsChanged;  // after every edit
  std::function<void()> onClose;                              // after "Close", Escape or the window's close
  std::function<void()> onPreview;                            // after "▶ Preview Synth"
};

class SynthSettingsDialog : public QDialog {
 public:
  // `hasNotes` enables the preview: without notes there is nothing to play.
  SynthSettingsDialog(const SynthSettings& settings, bool hasNotes, SynthSettingsCallbacks callbacks,
                      QWidget* parent = nullptr);

  const SynthSettings& settings() const { return settings_; }

 private:
  // A copy of the settings differing in one value, kept and reported.
  template <typename T>
  void change(std::optional<T> SynthSettings::Changes::*field, T value);
  void changeEnvelope(std::optional<double> ADSR::Changes::*field, double value);

  SynthSettings settings_;
  SynthSettingsCallbacks callbacks_;
};

// One envelope row: the label, a 0..1 slider and its value with two decimals
// ("0.15"); `onChange` receives each new value. Object names derive from
// `objectPrefix` ("attack" → "attackSlider", "attackValue").
QWidget* synthSlider(const QString& label, double value, std::function<void(double)> onChange,
                     const QString& objectPrefix = {}, QWidget* parent = nullptr);

// Opens the dialog (deleted when it closes) and returns it.
SynthSettingsDialog* showSynthSettingsDialog(const SynthSettings& settings, bool hasNotes,
                                             SynthSettingsCallbacks callbacks, QWidget* parent);

}  // namespace tonvik
