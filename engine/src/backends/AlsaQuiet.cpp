#include "AlsaQuiet.h"

#include <dlfcn.h>

#include <mutex>

namespace tonvik::engine::detail {
namespace {

extern "C" void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using SetErrorHandler = int (*)(ErrorHandler);

}  // namespace

void silenceAlsaDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept open for the life of the process: SDL's own dlopen gets this instance.
        void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!alsa) return;
        if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
            set(&ignoreAlsaError);
    });
}

}  // namespace tonvik::engine::detail
