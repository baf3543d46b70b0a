# Finds the system libraries the project builds on. Everything comes from
# Debian packages installed by scripts/setup-deps.sh; nothing is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
find_package(nlohmann_json 3 REQUIRED)

if(TONVIK_BUILD_SERVERS)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  find_package(OpenSSL REQUIRED)
endif()

if(TONVIK_BUILD_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent Svg Multimedia MultimediaWidgets Test)
  find_package(QCoro6 REQUIRED COMPONENTS Core Network)
  find_package(Qt6Keychain REQUIRED)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  set(CMAKE_AUTOMOC ON)
endif()

if(TONVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TONVIK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # aubio (GPL) is the yardstick of the pitch benchmark and is linked into
  # that program only; the benchmark is skipped without it.
  pkg_check_modules(AUBIO IMPORTED_TARGET aubio)
endif()
