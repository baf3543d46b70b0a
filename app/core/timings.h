#pragma once
// Every duration the workstation's behaviour fixes lives in this one record, so
// tests can shrink a 3-s poll to milliseconds without touching the flows.
#include <chrono>

namespace tonvik {

using Millis = std::chrono::milliseconds;

struct Timings {
  // Application frame
  Millis themeAnimation{200};

  // Processing service
  Millis pollPeriod{3000};
  Millis uploadTimeout{240000};
  Millis stemRenderTimeout{120000};
  Millis masterRenderTimeout{120000};
  Millis stemPreviewDownloadTimeout{60000};
  Millis masterDownloadTimeout{120000};
  // Two-take alignment: the wait between status queries, and how long the
  // service may keep answering "processing" before the flow gives up.
  Millis dualTakePollPeriod{2000};
  Millis dualTakeAlignLimit{900000};

  // Persistence
  Millis autoSaveDebounce{2000};
  Millis saveDialogDelay{50};

  // Timeline
  Millis scrollEndSettle{150};
  Millis meterActivityHalfCycle{600};
  // How long a bottom sheet takes to rise into view.
  Millis sheetRise{220};
  // A press held this long is a long press (a marker pin deletes its marker).
  Millis longPress{500};
  // The launch animation: shown this long, then faded out, then released.
  Millis introVisible{5000};
  Millis introFade{800};
  Millis introRelease{1000};
  // How long the workstation's notices stay: plain ones, and previews with "Ok".
  Millis screenNotice{4000};
  Millis previewNotice{6000};

  // Live pitch coach: how long the notice of a missing or unopenable microphone stays.
  Millis liveMicrophoneNotice{5000};

  // Administrator dashboard
  Millis adminRefreshPeriod{5000};

  // Backend session: refresh this long before the access token expires, and
  // check that often.
  Millis tokenRefreshMargin{90000};
  Millis tokenRefreshTick{30000};
  // First pause before retrying a refresh that got no answer; doubles per try.
  Millis tokenRefreshRetryBase{200};
  Millis backendRequestTimeout{30000};
  // How long start-up waits for the refresh of a stored session about to
  // expire before the gate opens with the stored one.
  Millis startupRefreshLimit{5000};

  // Session gate: how long a notice stays at the bottom of the screen.
  Millis noticeDuration{4000};
  Millis resetLinkNoticeDuration{4000};
};

// Process-wide record. Read on the UI thread; tests replace it before a flow starts.
const Timings& timings();
void setTimings(const Timings& t);

}  // namespace tonvik
