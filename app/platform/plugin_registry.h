#pragma once
// The platform facilities the App reaches, registered by the runner under their
// registrar names. Header-only: the runner includes it without linking the App,
// and the App obtains every facility through it (tests register fakes).
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

namespace tonvik::platform {

class PlatformPlugin {
 public:
  virtual ~PlatformPlugin() = default;
};

class PluginRegistry {
 public:
  // Registration order is kept; registering a name twice replaces the facility
  // in place, so a test can swap one fake without disturbing the order.
  void registerPlugin(const QString& registrarName, std::shared_ptr<PlatformPlugin> plugin) {
    for (auto& e : entries_) {
      if (e.first == registrarName) {
        e.second = std::move(plugin);
        return;
      }
    }
    entries_.emplace_back(registrarName, std::move(plugin));
  }

  QStringList registrarNames() const {
    QStringList names;
    for (const auto& e : entries_) names << e.first;
    return names;
  }

  // The facility of interface T (registered under T::kRegistrarName), or null.
  template <typename T>
  T* get() const {
    for (const auto& e : entries_)
      if (e.first == QLatin1String(T::kRegistrarName)) return dynamic_cast<T*>(e.second.get());
    return nullptr;
  }

 private:
  std::vector<std::pair<QString, std::shared_ptr<PlatformPlugin>>> entries_;
};

}  // namespace tonvik::platform
