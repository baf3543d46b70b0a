#pragma once
// The report documents built from a stem's notes as the workstation sends
// them (with their X-Ray contours when it has them): the forensic dossier, as
// a PDF (cairo, text laid out by pango) and as Markdown, and the Cantrix
// pitch graph as SVG. Figures per note: the deviation from the semitone in
// cents, the drift across the note and the vibrato's extent and rate; for the
// take: the mean error, the sharp or flat tendency, the spread and the share
// of notes within 10, 25 and 50 cents.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tonvik/server/result.h"

namespace tonvik::processing {

struct NoteFigures {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 60.0;
  double cents = 0.0;  // sung pitch less the nearest semitone
  std::vector<double> contourCents;
  bool hasContour = false;
  std::optional<double> driftCents;    // later part less the earlier part of the note's smoothed pitch
  std::optional<double> vibratoCents;  // half the peak-to-peak swing around the smoothed pitch
  std::optional<double> vibratoRateHz;
  bool flagged = false;  // more than kFlagCents from the semitone
  // The detection, not the singer, is in doubt: the pitch was not heard clearly ("pitch_confidence" under the
  // analysis' own line, dsp::kConfidentPitch) or the sung line lies more than kImplausibleCents from the note's
  // own pitch. A doubtful note is listed but never flagged, and no figure of the take counts it.
  bool doubtful = false;
  std::string doubt;  // why, for the reader
};

struct DossierFigures {
  std::string fileName;
  std::string stem;
  double durationSec = 0.0;
  std::vector<NoteFigures> notes;
  std::size_t confidentCount = 0;  // the notes the figures below are based on
  double meanAbsCents = 0.0;
  double meanCents = 0.0;  // > 0 sharp, < 0 flat
  double spreadCents = 0.0;
  double within10 = 0.0, within25 = 0.0, within50 = 0.0;  // shares 0..1
  std::size_t flaggedCount = 0;
  std::optional<double> meanVibratoCents, meanVibratoRateHz, meanAbsDriftCents;
};

inline constexpr double kFlagCents = 25.0;
inline constexpr double kImplausibleCents = 100.0;

// Deleted notes, drum hits and drawn lines are left out; doubtful notes are kept apart.
DossierFigures dossierFigures(const nlohmann::json& notes, const nlohmann::json& sessionMeta);

std::string dossierMarkdown(const DossierFigures& figures);
server::Result<std::string> dossierPdf(const DossierFigures& figures);

struct CantrixView {
  bool fullSong = true;
  double visibleStartSec = 0.0;
  double visibleEndSec = 0.0;
  double songDurationSec = 0.0;
};
std::string cantrixSvg(const DossierFigures& figures, const CantrixView& view);

}  // namespace tonvik::processing
