// The report documents over HTTP on 127.0.0.1: the dossier's PDF is read
// back by poppler's tools (rendered and its text extracted), its Markdown
// checked for the same figures, and the Cantrix SVG parsed with expat. Their
// error answers are in forensic_api_tests.cpp.
#include <expat.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>

#include "common/synth_voice.h"
#include "service/forensic_documents.h"
#include "service_fixture.h"

using namespace tonvik;
using namespace tonvik::processing::testing;
using nlohmann::json;

namespace {

constexpr double kVibratoCents = 30.0;

// The melody's notes as the workstation sends them after X-Ray: a contour
// point every 10 ms swinging by kVibratoCents at 5.5 Hz; the third note sits
// 40 cents sharp and is the one to be flagged.
json xrayNotes() {
  json notes = json::array();
  const auto& truth = testfx::melodyTruth();
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const double offset = i == 2 ? 40.0 : 4.0;
    json contour = json::array();
    for (double t = truth[i].startSec; t <= truth[i].endSec; t += 0.01)
      contour.push_back(offset + kVibratoCents * std::sin(2.0 * M_PI * 5.5 * (t - truth[i].startSec)));
    notes.push_back(json{{"start_time", truth[i].startSec},
                         {"end_time", truth[i].endSec},
                         {"actual_midi", truth[i].midi + offset / 100.0},
                         {"xray_cents", offset},
                         {"contour", contour},
                         {"is_poly", false}});
  }
  notes.push_back(json{{"start_time", 9.0}, {"end_time", 9.1}, {"actual_midi", 36}, {"type", "drum_hit"}});
  return notes;
}

TEST_F(ServiceFixture, DossierIsARealPdfAndMarkdownWithTheTakesFigures) {
  startService();
  const json meta{{"filename", "ballad.wav"},
                  {"duration", 8.0},
                  {"stem_target", "vocals"},
                  {"xray_enabled", true},
                  {"version", "1.5.0"}};
  auto res = client_->Post("/generate-dossier", httplib::MultipartFormDataItems{
                                                    {"task_id", "offline_session", "", ""},
                                                    {"notes_manifest", xrayNotes().dump(), "", ""},
                                                    {"session_meta", meta.dump(), "", ""},
                                                });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  ASSERT_EQ(answer.value("status", ""), "success");
  const std::string pdf = base64Decoded(answer["pdf_b64"]);
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
  const std::string pdfPath = scratch_.file("dossier.pdf");
  testsupport::writeFile(pdfPath, pdf);

  const std::string pngPrefix = scratch_.file("page");
  ASSERT_EQ(std::system(("pdftoppm -png -r 40 -f 1 -l 1 '" + pdfPath + "' '" + pngPrefix + "'").c_str()), 0)
      << "poppler-utils must be installed (scripts/setup-deps.sh)";
  bool rendered = false;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path()))
    if (entry.path().extension() == ".png" && std::filesystem::file_size(entry.path()) > 1000) rendered = true;
  EXPECT_TRUE(rendered);

  const std::string textPath = scratch_.file("dossier.txt");
  ASSERT_EQ(std::system(("pdftotext -layout '" + pdfPath + "' '" + textPath + "'").c_str()), 0);
  const std::string text = testsupport::readFile(textPath);
  EXPECT_NE(text.find("Stem: vocals"), std::string::npos) << text.substr(0, 600);
  EXPECT_NE(text.find("Notes analysed: 12"), std::string::npos) << text.substr(0, 600);
  EXPECT_NE(text.find("Flagged notes (over 25 cents): 1"), std::string::npos) << text.substr(0, 1200);
  // The pitch graph's axes: seconds below, note names beside it, down to two semitones under the lowest note
  // (a name no note of the take has, so it can only be the axis').
  EXPECT_NE(text.find("Time (s)"), std::string::npos) << text.substr(0, 1200);
  int lowest = 127;
  for (const auto& n : testfx::melodyTruth()) lowest = std::min(lowest, static_cast<int>(n.midi));
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  const std::string axisLow = names[(lowest - 2) % 12] + std::to_string((lowest - 2) / 12 - 1);
  EXPECT_NE(text.find(axisLow), std::string::npos) << axisLow << "\n" << text.substr(0, 1200);

  const std::string md = answer["report_md"];
  EXPECT_NE(md.find("# Forensic Integrity Dossier: vocals"), std::string::npos);
  EXPECT_NE(md.find("**Notes analysed:** 12"), std::string::npos);
  EXPECT_NE(md.find("Note 3 at 0:01.35: E4 +40.0 cents"), std::string::npos) << md;
  // The vibrato is read from the contours: a 30-cent swing at 5.5 Hz.
  const std::string vibratoLabel = "**Vibrato (mean extent, rate):** ";
  const auto at = md.find(vibratoLabel);
  ASSERT_NE(at, std::string::npos);
  const double extent = std::stod(md.substr(at + vibratoLabel.size()));
  EXPECT_NEAR(extent, kVibratoCents, 6.0) << md.substr(at, 80);
  const double rateHz = std::stod(md.substr(md.find(" cents at ", at) + 10));
  EXPECT_NEAR(rateHz, 5.5, 1.0) << md.substr(at, 80);
}

TEST(DossierFigures, DetectionDoubtsAreListedButNeitherFlaggedNorCounted) {
  // An in-tune take whose analysis read two notes wrong: one at a partial (its line far from the note), one
  // barely heard. Counted as the singer's, they made the take "+491 cents" off and flagged both.
  struct Note {
    double cents;
    std::optional<double> confidence;  // absent: a project from before notes carried one
    bool doubtful;
  };
  const Note notes[] = {{4.0, 0.95, false}, {-6.0, std::nullopt, false},  {30.0, 0.8, false}, {491.0, 0.9, true},
                        {-12.0, 0.2, true}, {-150.0, std::nullopt, true}, {8.0, 0.5, false}};
  json manifest = json::array();
  for (std::size_t i = 0; i < std::size(notes); ++i) {
    json n{{"start_time", 0.5 * static_cast<double>(i)},
           {"end_time", 0.5 * static_cast<double>(i) + 0.4},
           {"actual_midi", 60.0 + notes[i].cents / 100.0},
           {"xray_cents", notes[i].cents}};
    if (notes[i].confidence) n["pitch_confidence"] = *notes[i].confidence;
    manifest.push_back(n);
  }
  const auto f = processing::dossierFigures(manifest, json{{"stem_target", "vocals"}});
  ASSERT_EQ(f.notes.size(), std::size(notes));
  for (std::size_t i = 0; i < std::size(notes); ++i) {
    EXPECT_EQ(f.notes[i].doubtful, notes[i].doubtful) << "note " << i + 1;
    EXPECT_FALSE(f.notes[i].doubtful && f.notes[i].flagged) << "note " << i + 1;
  }
  EXPECT_EQ(f.confidentCount, 4u);
  EXPECT_EQ(f.flaggedCount, 1u);                              // the 30-cent note only
  EXPECT_NEAR(f.meanAbsCents, (4 + 6 + 30 + 8) / 4.0, 1e-9);  // the doubts' 491 and 150 cents are not the singer's
  EXPECT_NEAR(f.within25, 0.75, 1e-9);

  const std::string md = processing::dossierMarkdown(f);
  EXPECT_NE(md.find("**Based on:** 4 of 7 notes (3 detection doubts left out)"), std::string::npos) << md;
  EXPECT_NE(md.find("## Detection doubts"), std::string::npos);
  EXPECT_NE(md.find("Note 4 at 0:01.50: F4, sung line +491.0 cents from the note: a detection error"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("Note 5 at 0:02.00: C4, pitch not heard clearly (confidence 0.20)"), std::string::npos) << md;

  // Nothing but doubts: no figure at all rather than figures of nothing.
  json doubts = json::array({manifest[3], manifest[4]});
  const auto none = processing::dossierFigures(doubts, json::object());
  EXPECT_EQ(none.confidentCount, 0u);
  const std::string noneMd = processing::dossierMarkdown(none);
  EXPECT_NE(noneMd.find("**Based on:** 0 of 2 notes"), std::string::npos) << noneMd;
  EXPECT_EQ(noneMd.find("Mean absolute deviation"), std::string::npos) << noneMd;
  EXPECT_TRUE(processing::dossierPdf(none).ok());
}

// The polylines of class "contour" of an SVG, as lists of (x, y); fails the test when the SVG is not XML.
std::vector<std::vector<std::pair<double, double>>> contoursOf(const std::string& svg) {
  std::vector<std::vector<std::pair<double, double>>> contours;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &contours);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
    if (std::string(name) != "polyline") return;
    std::string cls, points;
    for (int i = 0; attributes[i]; i += 2) {
      if (std::string(attributes[i]) == "class") cls = attributes[i + 1];
      if (std::string(attributes[i]) == "points") points = attributes[i + 1];
    }
    if (cls != "contour") return;
    std::vector<std::pair<double, double>> line;
    std::istringstream in(points);
    std::string pair;
    while (in >> pair) {
      const auto comma = pair.find(',');
      line.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
    }
    static_cast<decltype(contours)*>(data)->push_back(std::move(line));
  });
  const bool parsed = XML_Parse(parser, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
  EXPECT_TRUE(parsed) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line " << XML_GetCurrentLineNumber(parser);
  XML_ParserFree(parser);
  return contours;
}

json cantrix(httplib::Client& client, const std::string& fullSong, const std::string& start, const std::string& end) {
  auto res = client.Post("/generate-cantrix", httplib::MultipartFormDataItems{
                                                  {"task_id", "offline_session", "", ""},
                                                  {"notes_manifest", xrayNotes().dump(), "", ""},
                                                  {"full_song", fullSong, "", ""},
                                                  {"visible_start", start, "", ""},
                                                  {"visible_end", end, "", ""},
                                                  {"song_duration", "8.0", "", ""},
                                              });
  EXPECT_TRUE(res);
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body);
}

TEST_F(ServiceFixture, CantrixIsAnSvgWithEachNotesContour) {
  startService();
  const json whole = cantrix(*client_, "true", "0.0", "2.0");
  ASSERT_EQ(whole.value("status", ""), "success");
  const auto contours = contoursOf(base64Decoded(whole["svg_b64"]));
  const json notes = xrayNotes();
  ASSERT_EQ(contours.size(), testfx::melodyTruth().size());
  for (std::size_t i = 0; i < contours.size(); ++i) {
    ASSERT_EQ(contours[i].size(), notes[i]["contour"].size()) << "note " << i;
    // The vibrato shows as a swing of the line: +-30 cents is 0.6 of a semitone's height.
    double low = 1e9, high = -1e9;
    for (const auto& [x, y] : contours[i]) {
      low = std::min(low, y);
      high = std::max(high, y);
    }
    EXPECT_GT(high - low, 5.0) << "note " << i;
  }
  // The visible region keeps only the notes in view.
  const json region = cantrix(*client_, "false", "0.0", "1.9");
  EXPECT_EQ(contoursOf(base64Decoded(region["svg_b64"])).size(), 3u);
}

}  // namespace
