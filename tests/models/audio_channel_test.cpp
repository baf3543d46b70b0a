/*
 * Pins how an AudioChannel gets its id, label, stem key and base type from a stem name, whether
 * the stem was separated or imported, and that the result survives JSON. Separated keys run as a
 * table of cases, while the import test grows one channel list step by step, because the number
 * given depends on what the list already holds.
 */
#include <gtest/gtest.h>

#include "models/audio_channel.h"

using tonvik::AudioChannel;

struct SeparatedCase {
  const char* key;
  const char* label;
  const char* baseType;
};

class SeparatedStemChannel : public ::testing::TestWithParam<SeparatedCase> {};

TEST_P(SeparatedStemChannel, DerivesLabelAndType) {
  const auto& c = GetParam();
  const AudioChannel ch = AudioChannel::forSeparatedStem(QString::fromLatin1(c.key), 1700000000123);
  // The id is the number's decimal digits with the key joined straight on, as in
  // "1700000000123vocals". The number needs more than 32 bits.
  EXPECT_EQ(ch.id, QStringLiteral("1700000000123") + QString::fromLatin1(c.key));
  EXPECT_EQ(ch.label, QString::fromLatin1(c.label));
  EXPECT_EQ(ch.stemKey, QString::fromLatin1(c.key));
  EXPECT_EQ(ch.baseType, QString::fromLatin1(c.baseType));
}

// Only "vocals" gets a capitalised label here; the other keys are upper-cased whole. The base type
// of "vocals2" drops the digit, while "forensic_id" keeps its underscore and ending. Each key
// doubles as the test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, SeparatedStemChannel,
                         ::testing::Values(SeparatedCase{"vocals", "Vocals", "vocals"},
                                           SeparatedCase{"drums", "DRUMS", "drums"},
                                           SeparatedCase{"vocals2", "VOCALS2", "vocals"},
                                           SeparatedCase{"forensic_id", "FORENSIC_ID", "forensic_id"}),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(ImportedStemChannel, NumbersSecondAndLaterStemsOfAType) {
  std::vector<AudioChannel> channels;
  // Spaces and capitals are stripped for the key, and the id is the bare number with no key
  // appended.
  const AudioChannel first = AudioChannel::forImportedStem(QStringLiteral("  Vocals "), channels, 42);
  EXPECT_EQ(first.id, QStringLiteral("42"));
  EXPECT_EQ(first.stemKey, QStringLiteral("vocals"));
  EXPECT_EQ(first.label, QStringLiteral("Vocals"));
  EXPECT_EQ(first.baseType, QStringLiteral("vocals"));
  channels.push_back(first);
  // The drums channel must not count: with one vocals in the list the next is number 2, not 3.
  channels.push_back(AudioChannel::forSeparatedStem(QStringLiteral("drums"), 1));

  const AudioChannel second = AudioChannel::forImportedStem(QStringLiteral("vocals"), channels, 43);
  EXPECT_EQ(second.stemKey, QStringLiteral("vocals2"));
  EXPECT_EQ(second.label, QStringLiteral("Vocals 2"));
  EXPECT_EQ(second.baseType, QStringLiteral("vocals"));
  channels.push_back(second);

  // Matching ignores case, so two vocals channels make this the third. A null name gives an empty
  // label.
  EXPECT_EQ(AudioChannel::forImportedStem(QStringLiteral("VOCALS"), channels, 44).stemKey, QStringLiteral("vocals3"));
  EXPECT_EQ(AudioChannel::forImportedStem(QString(), channels, 45).label, QString());
}

TEST(AudioChannelJson, RoundTrip) {
  const AudioChannel ch = AudioChannel::forSeparatedStem(QStringLiteral("bass"), 9);
  EXPECT_EQ(AudioChannel::fromJson(ch.toJson()), ch);
  EXPECT_EQ(ch.copyWith({.label = QStringLiteral("Low end")}).label, QStringLiteral("Low end"));
  EXPECT_EQ(ch.copyWith({.label = QStringLiteral("Low end")}).stemKey, QStringLiteral("bass"));
}
