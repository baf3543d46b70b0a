#pragma once
// The job kinds of the editing road: the X-Ray contours of one stem's notes,
// and renders (an edited stem, or the master mix) kept per session until
// they are downloaded.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/audio_io.h"
#include "dsp/mixdown.h"
#include "dsp/note_render.h"
#include "service/analysis_job.h"
#include "service/job_runner.h"
#include "service/session_store.h"

namespace tonvik::processing {

namespace job_kind {
inline constexpr const char* kXrayReprocess = "XRAY_REPROCESS";
inline constexpr const char* kRenderStem = "RENDER_STEM";
inline constexpr const char* kRenderMaster = "RENDER_MASTER";
}  // namespace job_kind

struct ExportFormat {
  const char* name;  // as asked for and answered: "wav", "flac", "mp3", "opus"
  const char* extension;
  const char* contentType;
  dsp::AudioFileFormat file;
  int rateHz;
};
const ExportFormat* findExportFormat(std::string_view name);

// The stem key of an uploaded stem part, from its file name
// "stems_{task id}_{key}.{ext}"; nullopt when the name has another shape.
std::optional<std::string> stemKeyOfPartName(std::string_view fileName, std::string_view taskId);

// Note records as the workstation keeps them (missing keys take their defaults).
std::vector<dsp::NoteEdit> noteEditsOf(const nlohmann::json& notes);
// Channel states in the workstation's JSON form (channel name -> state).
dsp::MixerState mixerStateOf(const nlohmann::json& mixerState);

// The file a render job reads, written by the HTTP side before the job is queued.
struct RenderRequest {
  static constexpr const char* kFileName = "request.json";
  std::string exportFormat;
  nlohmann::json manifest;
  nlohmann::json parts = nlohmann::json::object();  // stem key -> file name inside the request folder
};

class RenderJobs : public JobFamily {
 public:
  using JobFamily::JobFamily;
  void registerWith(JobRunner& runner);

  server::Result<nlohmann::json> runXray(JobContext& context);
  server::Result<nlohmann::json> runRender(JobContext& context);
};

}  // namespace tonvik::processing
