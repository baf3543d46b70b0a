#pragma once
// One visible or hidden stem channel of the mixer and the track list.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.h"

namespace tonvik {

struct AudioChannel {
  QString id;
  QString label;
  QString stemKey;   // key into every per-stem map
  QString baseType;  // stem type without the instance number

  // A stem produced by the service's separation.
  static AudioChannel forSeparatedStem(const QString& key, std::int64_t epochMs);
  // A stem added by import or a single-stem upload: the second "vocals" becomes
  // "vocals2" labelled "Vocals 2".
  static AudioChannel forImportedStem(const QString& name, const std::vector<AudioChannel>& existing,
                                      std::int64_t epochMs);

  static QString baseTypeOf(const QString& key);  // trailing digits removed

  Json toJson() const;
  static AudioChannel fromJson(const Json& json);
  static AudioChannel fromMap(const Json& map) { return fromJson(map); }
  struct Changes {
    std::optional<QString> id, label, stemKey, baseType;
  };
  AudioChannel copyWith(const Changes& c) const;

  bool operator==(const AudioChannel&) const = default;
};

}  // namespace tonvik
