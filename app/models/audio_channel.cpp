/*
 * Builds the channel records for separated and imported stems and converts them to and from JSON.
 * A channel's stemKey may end in an instance number while its baseType groups the instances, and
 * the import path counts channels by baseType to choose the next number.
 */
#include "models/audio_channel.h"

namespace tonvik {

QString AudioChannel::baseTypeOf(const QString& key) {
  // Only digits at the end go: "vocals2" gives "vocals", and a key made of digits alone gives an
  // empty string.
  int end = key.size();
  while (end > 0 && key[end - 1].isDigit()) --end;
  return key.left(end);
}

AudioChannel AudioChannel::forSeparatedStem(const QString& key, std::int64_t epochMs) {
  AudioChannel c;
  // The key is part of the id, so stems created with the same epochMs still get different ids.
  c.id = QString::number(epochMs) + key;
  c.label = key == QLatin1String("vocals") ? QStringLiteral("Vocals") : key.toUpper();
  c.stemKey = key;
  c.baseType = baseTypeOf(key);
  return c;
}

AudioChannel AudioChannel::forImportedStem(const QString& name, const std::vector<AudioChannel>& existing,
                                           std::int64_t epochMs) {
  const QString base = name.trimmed().toLower();
  int n = 0;
  // Counting by baseType includes numbered instances: with "vocals" and "vocals2" present, n is 2
  // and the new stem becomes "vocals3", labelled "Vocals 3".
  for (const auto& ch : existing)
    if (ch.baseType == base) ++n;
  QString capitalised = base;
  // An empty name has no first character to index.
  if (!capitalised.isEmpty()) capitalised[0] = capitalised[0].toUpper();

  AudioChannel c;
  c.id = QString::number(epochMs);
  c.stemKey = n == 0 ? base : base + QString::number(n + 1);
  c.label = n == 0 ? capitalised : capitalised + QLatin1Char(' ') + QString::number(n + 1);
  c.baseType = base;
  return c;
}

Json AudioChannel::toJson() const {
  Json j = Json::object();
  j["id"] = toStd(id);
  j["label"] = toStd(label);
  j["stemKey"] = toStd(stemKey);
  j["baseType"] = toStd(baseType);
  return j;
}

AudioChannel AudioChannel::fromJson(const Json& j) {
  AudioChannel c;
  c.id = json::text(j, "id");
  c.label = json::text(j, "label");
  c.stemKey = json::text(j, "stemKey");
  // stemKey must be read before this line, since a record without "baseType" derives it from
  // there.
  c.baseType = json::text(j, "baseType", baseTypeOf(c.stemKey));
  return c;
}

AudioChannel AudioChannel::copyWith(const Changes& changes) const {
  AudioChannel c = *this;
  if (changes.id) c.id = *changes.id;
  if (changes.label) c.label = *changes.label;
  if (changes.stemKey) c.stemKey = *changes.stemKey;
  if (changes.baseType) c.baseType = *changes.baseType;
  return c;
}

}  // namespace tonvik
