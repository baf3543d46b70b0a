#pragma once
// The one symbol the runner resolves in the App library at run time.
namespace tonvik::platform {
class PluginRegistry;
class AppHost;

// Runs the start-up steps and installs the application frame in the host.
// Returns 0 once start-up is under way; the caller then runs the event loop.
using AppEntryPoint = int (*)(PluginRegistry* registry, AppHost* host);
inline constexpr const char* kAppEntryPointSymbol = "tonvik_app_main";
}  // namespace tonvik::platform
