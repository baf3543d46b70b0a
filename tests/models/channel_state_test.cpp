/*
 * Pins the saved form of ChannelState: the exact keys and text it writes, and how it reads back
 * complete, partial or malformed JSON. The reading rules are a table in which each case pairs a
 * JSON text with its own check, run through one parameterised test. Many checks compare against a
 * default-constructed ChannelState, so the defaults spelled out in the dump test are what the
 * fallback cases rely on.
 */
#include <gtest/gtest.h>

#include "models/channel_state.h"

using tonvik::ChannelState;
using tonvik::Json;

// The expected order is not alphabetical, so this also requires a Json type that keeps insertion
// order; a sorting one would put "pan" before "volume".
TEST(ChannelStateJson, WritesAllEighteenKeysInOrder) {
  const Json j = ChannelState{}.toJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"volume",          "pan",
                                             "isMuted",         "isSoloed",
                                             "plugin1",         "plugin2",
                                             "plugin3",         "plugin4",
                                             "reverbMix",       "reverbRoomSize",
                                             "eqCutoff",        "eqLowGain",
                                             "eqMidGain",       "eqHighGain",
                                             "overdriveAmount", "compressorThreshold",
                                             "compressorRatio", "rmsEnvelope"};
  EXPECT_EQ(keys, expected);
  // Comparing the text also pins the number types: a field written as an integer would dump as 1
  // instead of 1.0 and fail.
  EXPECT_EQ(j.dump(), R"({"volume":1.0,"pan":0.0,"isMuted":false,"isSoloed":false,"plugin1":"None","plugin2":"None",)"
                      R"("plugin3":"None","plugin4":"None","reverbMix":0.0,"reverbRoomSize":0.5,"eqCutoff":1.0,)"
                      R"("eqLowGain":0.0,"eqMidGain":0.0,"eqHighGain":0.0,"overdriveAmount":0.0,)"
                      R"("compressorThreshold":-24.0,"compressorRatio":3.5,"rmsEnvelope":[]})");
}

// The values set here differ from the defaults, so a key lost in either direction would come back
// as its default and break the equality.
TEST(ChannelStateJson, RoundTripKeepsEveryField) {
  ChannelState s;
  s.volume = 0.25;
  s.pan = -0.5;
  s.isMuted = true;
  s.isSoloed = true;
  s.plugin3 = QStringLiteral("Reverb");
  // Stays below 1 because reading caps the cutoff there; 1.7 would come back as 1.0 and not
  // compare equal.
  s.eqCutoff = 0.4;
  s.compressorThreshold = -10;
  s.compressorRatio = 8;
  s.rmsEnvelope = {0.1, 0.2, 0.3};
  EXPECT_EQ(ChannelState::fromJson(s.toJson()), s);
}

// The name becomes part of the test's name, so it must be unique and alphanumeric. The check
// receives the state already read from the JSON text.
struct FromJsonCase {
  const char* name;
  const char* json;
  std::function<void(const ChannelState&)> check;
};

class ChannelStateFromJson : public ::testing::TestWithParam<FromJsonCase> {};

TEST_P(ChannelStateFromJson, Reads) { GetParam().check(ChannelState::fromJson(Json::parse(GetParam().json))); }

// Missing keys, nulls and values of the wrong kind all fall back to the field's default, so one
// bad entry does not spoil the rest.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChannelStateFromJson,
    ::testing::Values(
        FromJsonCase{"EmptyObjectGivesDefaults", "{}", [](const ChannelState& s) { EXPECT_EQ(s, ChannelState{}); }},
        FromJsonCase{"NullsGiveDefaults", R"({"volume":null,"plugin1":null,"isMuted":null,"rmsEnvelope":null})",
                     [](const ChannelState& s) { EXPECT_EQ(s, ChannelState{}); }},
        FromJsonCase{"IntegersAreNumbers", R"({"volume":2,"pan":-1,"compressorRatio":4})",
                     [](const ChannelState& s) {
                       // A volume of 2 is kept as it is: the cap at 1 seen for the cutoff does not
                       // apply to it.
                       EXPECT_DOUBLE_EQ(s.volume, 2.0);
                       EXPECT_DOUBLE_EQ(s.pan, -1.0);
                       EXPECT_DOUBLE_EQ(s.compressorRatio, 4.0);
                     }},
        FromJsonCase{"CutoffAboveOneReadsAsOne", R"({"eqCutoff":1.7})",
                     [](const ChannelState& s) { EXPECT_DOUBLE_EQ(s.eqCutoff, 1.0); }},
        FromJsonCase{"CutoffBelowOneKept", R"({"eqCutoff":0.3})",
                     [](const ChannelState& s) { EXPECT_DOUBLE_EQ(s.eqCutoff, 0.3); }},
        FromJsonCase{"SnakeCaseCompressorFallback", R"({"compressor_threshold":-12,"compressor_ratio":6})",
                     [](const ChannelState& s) {
                       // The defaults are -24 and 3.5, so -12 and 6 can only have come from the
                       // snake_case keys.
                       EXPECT_DOUBLE_EQ(s.compressorThreshold, -12.0);
                       EXPECT_DOUBLE_EQ(s.compressorRatio, 6.0);
                     }},
        FromJsonCase{"CamelCaseWinsOverSnakeCase", R"({"compressorThreshold":-3,"compressor_threshold":-12})",
                     [](const ChannelState& s) { EXPECT_DOUBLE_EQ(s.compressorThreshold, -3.0); }},
        FromJsonCase{"EnvelopeElementsConverted", R"({"rmsEnvelope":[1, 0.5, "x", null]})",
                     [](const ChannelState& s) {
                       // Elements that are not numbers become 0.0 instead of being dropped, so
                       // four go in, four come out and later values keep their positions.
                       EXPECT_EQ(s.rmsEnvelope, (std::vector<double>{1.0, 0.5, 0.0, 0.0}));
                     }},
        FromJsonCase{"WrongKindsFallBack", R"({"volume":"loud","isMuted":1,"plugin2":7})",
                     [](const ChannelState& s) {
                       // Nothing is coerced: the number 1 does not read as true, nor 7 as the text
                       // "7".
                       EXPECT_DOUBLE_EQ(s.volume, 1.0);
                       EXPECT_FALSE(s.isMuted);
                       EXPECT_EQ(s.plugin2, QStringLiteral("None"));
                     }},
        FromJsonCase{"NotAnObject", "[1,2]", [](const ChannelState& s) { EXPECT_EQ(s, ChannelState{}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelStateCopyWith, ChangesOnlyNamedFields) {
  const ChannelState base;
  // Designated initialisers must follow the declaration order of the fields, so volume comes
  // before plugin4.
  const ChannelState changed = base.copyWith({.volume = 0.5, .plugin4 = QStringLiteral("EQ")});
  EXPECT_DOUBLE_EQ(changed.volume, 0.5);
  EXPECT_EQ(changed.plugin4, QStringLiteral("EQ"));
  // Putting the two fields back must give the base again, which shows that the first copy left
  // every compared field but those two alone.
  EXPECT_EQ(changed.copyWith({.volume = 1.0, .plugin4 = QStringLiteral("None")}), base);
}
