#include "dsp/stem_catalog.h"

#include <array>
#include <cctype>
#include <utility>

namespace tonvik::dsp {

namespace {

struct Entry {
  std::string_view key;
  StemInfo info;
};

// Pitch ranges cover each instrument's fundamentals; the bands of residual
// stems and drum pieces are where their energy mostly sits.
const std::array<Entry, 24> kCatalogue{{
    {"vocals", {StemFamily::Centre, true, 65, 1200, 100, 12000, 0}},
    {"forensic_id", {StemFamily::Centre, true, 65, 1200, 100, 12000, 0}},
    {"instrumental", {StemFamily::Derived, true, 40, 1600, 20, 20000, 0}},
    {"bass", {StemFamily::Bass, true, 30, 400, 20, 250, 0}},
    {"drums", {StemFamily::Percussive, false, 0, 0, 20, 22050, 0}},
    {"kick", {StemFamily::Percussive, false, 0, 0, 20, 120, 36}},
    {"toms", {StemFamily::Percussive, false, 0, 0, 120, 450, 45}},
    {"snare", {StemFamily::Percussive, false, 0, 0, 450, 4500, 38}},
    {"cymbals", {StemFamily::Percussive, false, 0, 0, 4500, 9000, 49}},
    {"hihat", {StemFamily::Percussive, false, 0, 0, 9000, 22050, 42}},
    {"percussion", {StemFamily::Percussive, false, 0, 0, 20, 22050, 39}},
    {"guitar", {StemFamily::Residual, true, 75, 1400, 80, 5000, 0}},
    {"piano", {StemFamily::Residual, true, 27, 2000, 27, 4200, 0}},
    {"other", {StemFamily::Residual, true, 40, 1600, 20, 20000, 0}},
    {"orchestral", {StemFamily::Residual, true, 40, 2000, 30, 8000, 0}},
    {"violin", {StemFamily::Residual, true, 190, 2600, 190, 3500, 0}},
    {"cello", {StemFamily::Residual, true, 65, 1000, 65, 1000, 0}},
    {"contrabass", {StemFamily::Residual, true, 30, 400, 40, 300, 0}},
    {"flute", {StemFamily::Residual, true, 250, 2500, 250, 2500, 0}},
    {"oboe", {StemFamily::Residual, true, 230, 1600, 230, 1600, 0}},
    {"bassoon", {StemFamily::Residual, true, 55, 600, 55, 600, 0}},
    {"trumpet", {StemFamily::Residual, true, 160, 1000, 160, 1000, 0}},
    {"trombone", {StemFamily::Residual, true, 75, 700, 75, 700, 0}},
    {"tuba", {StemFamily::Residual, true, 40, 400, 40, 400, 0}},
}};

}  // namespace

std::string stemBaseType(std::string_view stemKey) {
  std::size_t end = stemKey.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(stemKey[end - 1]))) --end;
  return std::string(stemKey.substr(0, end));
}

std::optional<StemInfo> lookupStem(std::string_view stemKey) {
  const std::string base = stemBaseType(stemKey);
  for (const auto& e : kCatalogue)
    if (e.key == base) return e.info;
  return std::nullopt;
}

bool isDrumPiece(std::string_view baseType) {
  return baseType == "kick" || baseType == "snare" || baseType == "hihat" || baseType == "toms" ||
         baseType == "cymbals";
}

}  // namespace tonvik::dsp
