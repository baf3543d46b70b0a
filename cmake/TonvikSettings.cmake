# Deployment settings compiled into the App as defaults. They point at the
# local stack on loopback; a settings file (command line or TONVIK_CONFIG)
# overrides them at run time. No key or password is ever a default here.
set(TONVIK_SERVICE_BASE_URL "http://127.0.0.1:8765" CACHE STRING "Processing service base URL")
set(TONVIK_BACKEND_URL "http://127.0.0.1:8766" CACHE STRING "Hosted backend project URL")
set(TONVIK_BACKEND_ANON_KEY "" CACHE STRING "Hosted backend anonymous key (public by design; empty = read from settings)")
set(TONVIK_ERROR_REPORTING_DSN "" CACHE STRING "Error-reporting DSN (empty = reporting disabled)")
set(TONVIK_ADMIN_EMAIL "" CACHE STRING "Administrator e-mail address")
set(TONVIK_REGISTRATION_URL "" CACHE STRING "Registration web site")
set(TONVIK_BUILD_NUMBER "1" CACHE STRING "Build number shown by the about page")
