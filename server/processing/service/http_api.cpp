/*
 * Serves the HTTP interface of the processing service: it checks each request, records slow work
 * as jobs and answers the rest directly. Uploads stream to disk through readForm and
 * receiveUpload, small forms go through readFieldsOnly, and shared helpers send the error answer
 * themselves and return an empty value, so a handler just returns. Job handlers store the
 * request's files first, then the job record, and only then submit the job id to the runner.
 * Clients poll the status routes, where finished answers are kept in finishedStatus_. Account
 * deletion and the AutoML routes add their own gates around the same store.
 */
#include "service/http_api.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "dsp/audio_io.h"
#include "dsp/rhythm.h"
#include "dsp/stem_analysis.h"
#include "dsp/stem_catalog.h"
#include "service/analysis_job.h"
#include "service/automl_jobs.h"
#include "service/backend_accounts.h"
#include "service/job_runner.h"
#include "service/access.h"
#include "service/ogg_cache.h"
#include "service/render_jobs.h"
#include "dsp/marked_wav.h"
#include "dsp/mixdown.h"
#include "service/dual_take_jobs.h"
#include "service/forensic_documents.h"
#include "service/forensics.h"
#include "service/session_store.h"
#include "service/tokens.h"
#include "tonvik/server/json_input.h"

namespace tonvik::processing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The limit covers all text fields of a request together, not each one: two multipart fields of
// 600 KiB each are refused. For a URL-encoded body it counts the raw bytes before decoding, so a
// space sent as %20 costs three.
constexpr std::size_t kMaxFieldBytes = 1024 * 1024;

// Strings placed in `body` must be valid UTF-8, since nlohmann's dump() throws on anything else
// instead of producing text.
void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Each refusal has the shape {"detail": text}, the same one the error handler in install() gives
// to answers without a body, so a client needs a single way to read errors. Handlers write `return
// sendError(...)` to answer and leave in one statement.
void sendError(httplib::Response& res, int status, const std::string& detail) {
  sendJson(res, status, json{{"detail", detail}});
}

// Uses the wall clock because token expiry is compared with Unix time in seconds; a steady clock
// counts from an arbitrary start and could not be compared with it.
long long nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file part written to disk as it arrives, under a name of the service's choosing.
struct SpooledPart {
  // The form field the part was sent under. Several parts may share one name, which is how a
  // client sends a list of stems.
  std::string name;
  std::string fileName;  // as the client named it: never part of a path
  // Made of the spool folder and the part's position in the form, "part-0", "part-1" and so on, so
  // two parts with the same client name do not overwrite each other.
  std::string path;
  // Grows with each chunk before the chunk is written, so after an upload that was cut off it can
  // be larger than the file on disk.
  std::size_t bytes = 0;
};

// Which parts of a form are spooled to files in `dir`, and how many bytes they may take together.
struct Spool {
  std::string dir;
  std::vector<std::string> partNames;
  // A sum over all spooled parts: with a limit of 100 bytes, parts of 60 and 50 bytes fail
  // although each would fit alone.
  std::size_t maxBytes = 0;
};

// What readForm gathered, with the reasons it may have stopped early. Several flags can be set at
// once, because stopping for any cause also makes the reader report failure. receiveUpload ranks
// them into one answer, and the other members are meant to be used only when no flag is set.
struct Form {
  std::map<std::string, std::string> fields;
  std::vector<SpooledPart> spooled;
  // Set as soon as the file part begins, so it can be true while fileBytes is still 0.
  // analyzeAdvanced tests both to catch a file that was sent empty.
  bool hasFile = false;
  std::string fileName;
  std::size_t fileBytes = 0;
  bool fileTooLarge = false;
  bool fieldsTooLarge = false;
  // True whenever the reader returned false, including when one of our own callbacks stopped it on
  // purpose. It is therefore the least specific cause and has to be examined after the others.
  bool readFailed = false;
  bool writeFailed = false;
  bool diskFull = false;                    // a write failed for want of space (or quota)
  std::optional<std::string> refusedToken;  // why the access token was refused while the form streamed

  // Keeps a missing field (nullopt) apart from one sent empty (""). Callers that treat both alike
  // use value_or("") or also test empty().
  std::optional<std::string> field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

// Decodes one key or value of a URL-encoded form: "a%20b+c" becomes "a b c". A percent sign
// without two hex digits after it is kept as it stands, so "100%" and "%zz" pass through
// unchanged. Testing the digits first also keeps std::stoi from throwing on them.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      // Skips the two hex digits; the loop's own step then passes the percent sign. For "%41" the
      // index goes from 0 to 2 and then to 3, the end of the text.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Checks an access token as soon as its field has arrived; returns why it is refused, or nullopt.
using TokenCheck = std::function<std::optional<std::string>(const std::string& token)>;

// Reads a multipart or URL-encoded form. The part named "file" streams to
// `filePath` (when given) and is cut off at `maxFileBytes`; text fields are
// kept in memory up to kMaxFieldBytes in total. With `checkToken`, an
// "access_token" field sent before the audio is checked when the next part
// begins, so a refused caller's upload stops there instead of being stored.
Form readForm(const httplib::Request& req, const httplib::ContentReader& reader, const std::string& filePath,
              std::size_t maxFileBytes, const Spool* spool = nullptr, const TokenCheck& checkToken = {}) {
  Form form;
  std::size_t fieldBytes = 0;
  if (req.is_multipart_form_data()) {
    std::ofstream file;
    std::string current;
    bool spooling = false;
    // Lives outside the callbacks and is not reset between parts, which is what makes the spool
    // limit apply to the whole request.
    std::size_t spooledBytes = 0;
    // What the stream still buffers is written on close, and may not fit either.
    const auto closeFile = [&] {
      if (!file.is_open()) return true;
      // A failed stream does not clear errno, and a successful one need not touch it either.
      // Without the reset, an old ENOSPC from some earlier call could make an unrelated failure
      // look like a full disk.
      errno = 0;
      file.close();
      if (!file.fail()) return true;
      // Keeps the first failure's cause. If a write has already failed, closing the same stream
      // fails as well, and its errno must not replace the one recorded at the write.
      if (!form.writeFailed) {
        form.writeFailed = true;
        form.diskFull = errno == ENOSPC || errno == EDQUOT;
      }
      return false;
    };
    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          // At this point `current` still names the part that has just ended. A field may arrive
          // in several chunks, so the token is known to be complete only when the next part
          // begins. If the token is the last part, no further part begins and this check does not
          // run; analyzeAdvanced authenticates again after the upload for that case.
          if (checkToken && current == "access_token" && !form.fields[current].empty()) {
            form.refusedToken = checkToken(form.fields[current]);
            if (form.refusedToken) return false;
          }
          current = part.name;
          // The previous part's file must be closed before `file` is opened again, because opening
          // an ofstream that is already open fails. Closing here also reports a late write error
          // before more of the upload is received.
          if (!closeFile()) return false;
          spooling =
              spool && std::find(spool->partNames.begin(), spool->partNames.end(), current) != spool->partNames.end();
          if (spooling) {
            // The number is the count of parts spooled so far, taken before this one is added. The
            // client's own file name is only recorded and plays no role in the path.
            const std::string path = spool->dir + "/part-" + std::to_string(form.spooled.size());
            form.spooled.push_back(SpooledPart{current, part.filename, path, 0});
            file.open(path, std::ios::binary | std::ios::trunc);
            if (!file) {
              form.writeFailed = true;
              return false;
            }
            return true;
          }
          if (current == "file" && !filePath.empty()) {
            // No specific flag is set for a second file, so only readFailed remains and the caller
            // answers 400.
            if (form.hasFile) return false;  // one file per request
            form.hasFile = true;
            form.fileName = part.filename;
            file.open(filePath, std::ios::binary | std::ios::trunc);
            if (!file) {
              form.writeFailed = true;
              return false;
            }
          } else {
            // Creates the entry before any data arrives, since an empty part may bring no data
            // callback. Without it, field() would report an empty field as missing. When no
            // filePath was given, a part named "file" also lands here and counts as text.
            form.fields[current];  // an empty field is still present
          }
          return true;
        },
        [&](const char* data, std::size_t length) {
          // Appends to the open file while `counted` stays within `cap`.
          auto toFile = [&](std::size_t& counted, std::size_t cap) {
            // Counts before comparing, and the limit itself is still allowed: with a cap of 10,
            // chunks of 6 and 4 bytes pass, and one more byte sets fileTooLarge and is not
            // written.
            counted += length;
            if (counted > cap) {
              form.fileTooLarge = true;
              return false;
            }
            // The stream buffers, so a lack of space may show only at a later write or when the
            // file is closed. That is why closeFile checks the stream again.
            file.write(data, static_cast<std::streamsize>(length));
            if (!file) {
              form.writeFailed = true;
              form.diskFull = errno == ENOSPC || errno == EDQUOT;
              return false;
            }
            return true;
          };
          if (spooling) {
            form.spooled.back().bytes += length;
            return toFile(spooledBytes, spool->maxBytes);
          }
          if (current == "file" && !filePath.empty()) return toFile(form.fileBytes, maxFileBytes);
          // One counter for all text fields, so many small fields reach the limit just as one
          // large field does. The check comes before the append, which keeps the refused chunk out
          // of memory.
          fieldBytes += length;
          if (fieldBytes > kMaxFieldBytes) {
            form.fieldsTooLarge = true;
            return false;
          }
          // Appending joins the chunks of one field. It also joins fields sent twice under one
          // name: "x" and then "y" are read as "xy". In a URL-encoded form the later value
          // replaces the earlier one instead.
          form.fields[current].append(data, length);
          return true;
        });
    // The last part has no following part to close its file, so it is closed here, also after a
    // stop. The return value can be ignored because a failure is recorded in the form's flags.
    closeFile();
    form.readFailed = !ok;
    return form;
  }
  // A URL-encoded body is collected whole before it is split, since a chunk may end in the middle
  // of a pair or of a percent escape.
  std::string body;
  const bool ok = reader([&](const char* data, std::size_t length) {
    body.append(data, length);
    if (body.size() > kMaxFieldBytes) {
      form.fieldsTooLarge = true;
      return false;
    }
    return true;
  });
  form.readFailed = !ok;
  std::size_t start = 0;
  // Splits at '&' before anything is decoded, so an escaped %26 inside a value does not end the
  // pair. For "a=1&&b" the pairs are "a=1", an empty one that is skipped, and "b", which is stored
  // with an empty value. A body that was cut off is not parsed at all.
  while (ok && start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    // Only the first equals sign separates key and value, so "a=b=c" gives the key "a" and the
    // value "b=c".
    const std::size_t eq = pair.find('=');
    if (!pair.empty())
      form.fields[percentDecode(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return form;
}

// A body this large takes the receiving thread's CPU for a noticeable time.
constexpr std::size_t kLargeBodyBytes = 256 * 1024;

// Receiving an upload is CPU work (socket copies, the multipart parser,
// writing the file), and a few large uploads at once would otherwise keep
// every core busy at the priority of the status polls, which then wait tens
// to hundreds of milliseconds for a turn. A large form is therefore read on a
// thread of its own at the jobs' lower priority while the request's worker
// waits: with the cores free it is as fast as before, and short requests
// overtake it when they are not. (A worker cannot lower its own priority for
// the upload and raise it afterwards without privileges.) The analyses that
// answer at once (rhythm, AI-vocal detection, documents) run the same way.
template <class Work>
auto atJobPriority(Work&& work) {
  // An optional lets the worker construct the result in place, so the result type needs no default
  // constructor. The work has to return a value: void cannot be held here.
  std::optional<decltype(work())> out;
  std::exception_ptr failure;
  std::thread worker([&] {
    // On Linux the nice value belongs to the thread, and PRIO_PROCESS with a thread id changes
    // just that thread. The raw system call supplies the id the kernel knows. A failure is ignored
    // on purpose of the result: the work then simply runs at normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    try {
      out.emplace(work());
    } catch (...) {
      // An exception that left the thread's function would end the whole process. It is carried
      // over to the waiting thread and thrown again there, where the server's exception handler
      // can answer 500.
      failure = std::current_exception();
    }
  });
  // The join must come before `out` and `failure` are read: it makes the worker's writes visible
  // here and keeps the captured references alive for as long as the thread uses them.
  worker.join();
  if (failure) std::rethrow_exception(failure);
  // Reached only when nothing was thrown, so the optional is known to hold a value.
  return std::move(*out);
}

// The request's own thread is blocked until the worker has finished, so the request, the reader
// and the token check are still used by one thread at a time.
Form readLargeFormAtLowPriority(const httplib::Request& req, const httplib::ContentReader& reader,
                                const std::string& filePath, std::size_t maxFileBytes, const Spool* spool,
                                const TokenCheck& checkToken) {
  return atJobPriority([&] { return readForm(req, reader, filePath, maxFileBytes, spool, checkToken); });
}

// A chunked body does not say its length and is taken to be large.
bool isLargeBody(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return true;
  // The threshold itself counts as large: 262144 bytes go to the low-priority thread, 262143 are
  // read in place. A length that is not a number is parsed as 0 and is read in place too. Only the
  // thread depends on this answer, not the size limits.
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >= kLargeBodyBytes;
}

// Rounds up to whole units of 1024 * 1024 bytes, so a small limit is not shown as 0: 1 byte gives
// "1 MB", and 1048577 bytes give "2 MB".
std::string megabytes(std::size_t bytes) {
  std::ostringstream out;
  out << (bytes + 1024 * 1024 - 1) / (1024 * 1024) << " MB";
  return out.str();
}

std::string fieldsTooLargeDetail() { return "The form fields exceed the limit of " + megabytes(kMaxFieldBytes) + "."; }

// Receives an upload form (a large one at the jobs' priority). A form that
// could not be read in full is answered (413, 500 or 400) after `discard`
// has removed what it wrote, and nullopt is returned.
std::optional<Form> receiveUpload(const httplib::Request& req, const httplib::ContentReader& reader,
                                  httplib::Response& res, const std::string& filePath, std::size_t maxBytes,
                                  const Spool* spool, const std::function<void()>& discard,
                                  const TokenCheck& checkToken = {}) {
  Form form = isLargeBody(req) ? readLargeFormAtLowPriority(req, reader, filePath, maxBytes, spool, checkToken)
                               : readForm(req, reader, filePath, maxBytes, spool, checkToken);
  // A body that ends past the limit it stated may still be cut off by httplib while it is read.
  if (form.readFailed && res.status == 413) form.fileTooLarge = true;
  // Stays 0 while no cause has been found, which is how a form that was read in full is recognised
  // further down.
  int status = 0;
  std::string detail;
  // The order of these tests matters. A refused token, an exceeded limit or a failed write also
  // leaves readFailed set, so the specific causes come first and the plain 400 last; otherwise
  // each of them would be reported as an unreadable upload.
  if (form.refusedToken) {
    status = 401;
    detail = *form.refusedToken;
  } else if (form.fieldsTooLarge) {
    status = 413;
    detail = fieldsTooLargeDetail();
  } else if (form.fileTooLarge) {
    status = 413;
    detail = "The upload exceeds the limit of " + megabytes(maxBytes) + ".";
  } else if (form.writeFailed && form.diskFull) {
    status = 507;
    detail = "The disk is full: the upload cannot be stored. Please try again later.";
  } else if (form.writeFailed) {
    status = 500;
    detail = "Cannot store the upload.";
  } else if (form.readFailed) {
    status = 400;
    detail = "The upload could not be read.";
  }
  if (status == 0) return form;
  // Runs before the answer is sent, so the client does not hear of the refusal while its partial
  // files still take up space. Callers whose files are owned by an AudioForm pass an empty
  // function here.
  discard();
  sendError(res, status, detail);
  return std::nullopt;
}

// Both tests must pass: the key has the right shape and the catalog has an entry for it. The shape
// test runs first, so the catalog is asked only about well-formed keys.
bool isKnownStem(const std::string& key) { return isStemKey(key) && dsp::lookupStem(key).has_value(); }

constexpr const char* kDeletedAccountDetail = "This account has been deleted.";

// The user of an access token, or why it is refused: a token stays well signed until it expires, also
// after its account was deleted here, so the signature alone does not admit it.
server::Result<std::string> userOfLiveAccount(const std::string& token, const std::string& secret,
                                              SessionStore& store) {
  // The token is verified before the store is asked, so the deletion lookup uses only a user id
  // taken from an accepted token.
  auto user = userOfAccessToken(token, secret, nowSec());
  if (!user) return server::Error{401, "invalid_token", "Invalid access token: " + user.error().message + "."};
  if (store.isUserDeleted(user.value())) return server::Error{401, "user_deleted", kDeletedAccountDetail};
  return user;
}

// Checks the optional "access_token" field. Returns the user id ("" when
// none was sent or tokens are not checked) or sends 401 and returns nullopt.
std::optional<std::string> authenticate(const ServiceConfig& config, SessionStore& store, const Form& form,
                                        httplib::Response& res) {
  // An empty string and nullopt mean different things here: "" is an anonymous caller who may go
  // on, nullopt means that 401 has already been sent. Callers that need a signed-in user must also
  // test for "", as generateStemOnDemand does. Without a configured secret, a token that was sent
  // is ignored and the caller counts as anonymous.
  const auto token = form.field("access_token");
  if (!token || token->empty() || !config.jwtSecret) return std::string();
  auto user = userOfLiveAccount(*token, *config.jwtSecret, store);
  if (!user) {
    sendError(res, 401, user.error().message);
    return std::nullopt;
  }
  return user.value();
}

// Where a session could not be recorded: the user's deletion began meanwhile (401), or a real fault (500).
std::pair<int, std::string> sessionNotRecorded(const server::Error& error) {
  // Only the code "user_deleted" is the caller's affair and keeps its own message. Other store
  // errors get a general text, so internal details do not reach the client.
  if (error.code == "user_deleted") return {401, error.message};
  return {500, "Cannot record the session."};
}

// The status document as text. A complete job's stored result is spliced in
// as it is: this service wrote it from a JSON value, and it is checked once,
// before the document is cached (one that cannot be read is sent as {}).
std::string statusDocument(const JobRecord& job, const std::optional<std::string>& result) {
  std::string text = json{
      {"status", job.status},
      {"progress", job.progress},
      {"message", job.message},
      {"job_id", job.jobId},
      {"task_id",
       job.taskId}}.dump();
  // Jobs that are waiting, running or failed carry no "result" member; its presence goes with the
  // complete status.
  if (job.status != job_status::kComplete) return text;
  // Takes off the closing brace so that one more member can be added as text: {...,"task_id":"t"}
  // becomes {...,"task_id":"t","result":...}. The stored result is parsed just to check it and is
  // not serialised again, which matters for large results.
  text.pop_back();
  text += ",\"result\":";
  text += result && server::parseJson(*result).ok() ? *result : std::string("{}");
  text += '}';
  return text;
}

// The two states treated as final. Status documents are cached only in these states, and the
// AutoML engine accepts a new job only once the previous one has reached one of them. A new final
// state would have to be added here.
bool isFinished(const JobRecord& job) {
  return job.status == job_status::kComplete || job.status == job_status::kError;
}

// A form of text fields only; sends 413 or 400 and returns nullopt when it cannot be read.
std::optional<Form> readFieldsOnly(const httplib::Request& req, const httplib::ContentReader& reader,
                                   httplib::Response& res) {
  // With an empty path and no spool, nothing is written to disk, and a part named "file" is held
  // as text under the common field limit. The body is read on the request's own thread, which the
  // small limit makes acceptable.
  Form form = readForm(req, reader, "", 0);
  // httplib may refuse an oversized body by itself and set 413 without any callback seeing the
  // excess, so its status is tested along with our own flag.
  if (form.fieldsTooLarge || (form.readFailed && res.status == 413)) {
    sendError(res, 413, fieldsTooLargeDetail());
    return std::nullopt;
  }
  if (form.readFailed) {
    sendError(res, 400, "The request could not be read.");
    return std::nullopt;
  }
  return form;
}

// The "task_id" field's shape; the session itself is looked up once every field has been checked.
std::optional<std::string> taskIdOf(const Form& form, httplib::Response& res) {
  const auto taskId = form.field("task_id");
  if (!taskId || taskId->empty()) {
    sendError(res, 400, "task_id is required.");
    return std::nullopt;
  }
  // Task ids later become part of folder names, so the shape is checked before any path is built
  // from one.
  if (!isToken(*taskId)) {
    sendError(res, 400, "task_id is not a valid id.");
    return std::nullopt;
  }
  return taskId;
}

// The "stem_target" field: a known stem key, or 400 and nullopt.
std::optional<std::string> stemTargetOf(const Form& form, httplib::Response& res) {
  // A missing field and an empty one get the same answer, so both are folded into "" first.
  const std::string stem = form.field("stem_target").value_or("");
  if (stem.empty()) {
    sendError(res, 400, "stem_target is required.");
    return std::nullopt;
  }
  if (!isKnownStem(stem)) {
    sendError(res, 400, "stem_target must name a known stem.");
    return std::nullopt;
  }
  return stem;
}

// Parses a JSON field or part; sends 400 naming `what` and returns nullopt when it is not JSON.
std::optional<json> jsonOf(const std::string& text, const std::string& what, httplib::Response& res) {
  // Text nested too deeply may still be correct JSON, so it gets its own message instead of being
  // called invalid. Both cases are the client's input and are answered with 400.
  const auto parsed = server::parseJson(text);
  if (!parsed.ok()) {
    sendError(res, 400,
              what + (parsed.error().code == "json_too_deep" ? " is not accepted: " + parsed.error().message + "."
                                                             : " is not valid JSON."));
    return std::nullopt;
  }
  return parsed.value();
}

// An empty list passes, since std::all_of is true for no elements. Callers therefore accept a
// request without any notes or edits.
bool isListOfObjects(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_object(); });
}

// Markers are small; a list this long is not a stem's annotations.
constexpr std::size_t kMaxMarkers = 10000;
// The render manifest is parsed in memory: notes of every stem, not audio.
constexpr std::size_t kMaxManifestBytes = std::size_t{32} * 1024 * 1024;

// A file that cannot be opened yields an empty string, not an error. A caller that must tell the
// two apart has to check for the file first, as downloadMix does.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A form whose audio parts were spooled into a folder of their own under
// incoming/, which goes with the object whatever the request's outcome.
struct AudioForm {
  Form form;
  // Owns the folder while it is not empty. A handler that has moved the folder elsewhere clears
  // this string, and the destructor then removes nothing.
  std::string dir;
  AudioForm() = default;
  // Copying is forbidden because each copy would delete the same folder, the first one while the
  // others still need its files.
  AudioForm(const AudioForm&) = delete;
  AudioForm& operator=(const AudioForm&) = delete;
  ~AudioForm() {
    // The error_code form of remove_all reports a failure without throwing; an exception leaving a
    // destructor would normally end the process.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // The pointers refer to entries of form.spooled, in the order of arrival, and stay valid only
  // while this object lives and the list is not changed.
  std::vector<const SpooledPart*> parts(const std::string& name) const {
    std::vector<const SpooledPart*> found;
    for (const auto& p : form.spooled)
      if (p.name == name) found.push_back(&p);
    return found;
  }
};

// Returns nullptr once an error answer has been sent. The object lives on the heap because it can
// be neither copied nor moved, and its destructor clears the folder on each early return after
// this point, in the callers as well.
std::unique_ptr<AudioForm> receiveAudioForm(const ServiceConfig& config, const httplib::Request& req,
                                            const httplib::ContentReader& reader, httplib::Response& res,
                                            std::vector<std::string> partNames) {
  if (!req.is_multipart_form_data()) {
    sendError(res, 400, "Expected a multipart form upload.");
    return nullptr;
  }
  auto audio = std::make_unique<AudioForm>();
  // A fresh token for each request keeps simultaneous uploads apart, although their parts have the
  // same names, such as "part-0".
  audio->dir = config.dataDir + "/incoming/" + newToken();
  std::error_code ec;
  fs::create_directories(audio->dir, ec);
  if (ec) {
    sendError(res, 500, "Cannot store the upload.");
    return nullptr;
  }
  // The byte limit applies to all listed parts together. The Spool is passed by pointer and has to
  // outlive the receiveUpload call, which it does as a local of this function.
  const Spool spool{audio->dir, std::move(partNames), config.maxUploadBytes};
  auto received = receiveUpload(req, reader, res, "", config.maxUploadBytes, &spool, [] {});
  if (!received) return nullptr;
  audio->form = std::move(*received);
  return audio;
}

// One uploaded part as mono audio at the analysis rate; sends 400 naming `field` when it is not audio.
std::optional<std::vector<float>> monoOfPart(const SpooledPart& part, const std::string& field,
                                             const dsp::DecodeLimits& limits, httplib::Response& res,
                                             int* fileRateHz = nullptr) {
  auto decoded = dsp::decodeAudioFile(part.path, limits);
  // A file that decodes to zero frames is turned into an error here, so it gets the same 400 as a
  // broken one and the resampler is not called with empty audio.
  if (decoded && decoded->frameCount() == 0) decoded = server::Error{"it holds no samples"};
  if (!decoded) {
    sendError(res, 400, field + " is not usable audio: " + decoded.error().message + ".");
    return std::nullopt;
  }
  // Taken before resampling, because the returned samples are already at kAnalysisRateHz and no
  // longer tell the file's own rate.
  if (fileRateHz) *fileRateHz = decoded->sampleRateHz;
  auto mono = dsp::resampleMono(dsp::toMono(decoded.value()), decoded->sampleRateHz, dsp::kAnalysisRateHz);
  if (!mono) {
    // The file has been decoded by now, so a failure here is the service's own and is answered
    // with 500, not 400.
    sendError(res, 500, "Cannot resample " + field + ": " + mono.error().message);
    return std::nullopt;
  }
  return std::move(mono.value());
}

}  // namespace

// Connects each route to its method. The handlers capture `this`, so the HttpApi object must
// outlive the server it is installed on. Routes that take a ContentReader read the body themselves
// and can stop it early; for the others httplib has read the body before the handler runs.
void HttpApi::install(httplib::Server& server) {
  server.Post("/analyze-advanced", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) { analyzeAdvanced(req, res, reader); });
  server.Post("/generate-stem-on-demand",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                generateStemOnDemand(req, res, reader);
              });
  server.Get("/get-task-status", [this](const httplib::Request& req, httplib::Response& res) { taskStatus(req, res); });
  // Each group matches one path segment without a slash. downloadStem reads them as matches[1],
  // the task id, and matches[2], the stem, so the order of the groups matters.
  server.Get(R"(/api/stem/([^/]+)/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { downloadStem(req, res); });
  server.Post("/analyze-xray", [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { analyzeXray(req, res, reader); });
  server.Post("/batch-render-and-mix",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                batchRenderAndMix(req, res, reader);
              });
  server.Get(R"(/api/download-mix/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { downloadMix(req, res); });
  server.Post("/api/export-marked-stem",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                exportMarkedStem(req, res, reader);
              });
  server.Post("/analyze-rhythm", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) { analyzeRhythm(req, res, reader); });
  server.Post("/detect-ai-vocal", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { detectAiVocal(req, res, reader); });
  server.Post("/api/dual-take/compare",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                compareTakes(req, res, reader);
              });
  server.Get(R"(/api/dual-take/status/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { takeComparisonStatus(req, res); });
  server.Post("/generate-dossier", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) { generateDossier(req, res, reader); });
  server.Post("/generate-cantrix", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) { generateCantrix(req, res, reader); });
  server.Post("/api/account/delete", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) { deleteAccount(req, res, reader); });
  server.Get("/automl/status", [this](const httplib::Request& req, httplib::Response& res) { automlStatus(req, res); });
  // Both AutoML starts share one method and differ only in the kind passed. They take no
  // ContentReader, so parameters such as n_trials are read through the request's parameters.
  server.Post("/automl/ingest", [this](const httplib::Request& req, httplib::Response& res) {
    automlStart(req, res, job_kind::kAutomlIngest);
  });
  server.Post("/automl/optimize", [this](const httplib::Request& req, httplib::Response& res) {
    automlStart(req, res, job_kind::kAutomlOptimize);
  });
  server.Post("/automl/backup",
              [this](const httplib::Request& req, httplib::Response& res) { automlBackup(req, res); });
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, json{{"status", "ok"}});
  });

  // A body whose stated length is over the limit is refused before any route sees it; the answer still names it.
  const std::string uploadLimit = "The upload exceeds the limit of " + megabytes(config_.maxUploadBytes) + ".";
  // httplib calls this for error statuses, also those set by our own handlers. The text is
  // captured by value because the handler is used long after install() has returned.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([uploadLimit](const httplib::Request&, httplib::Response& res) {
        // An answer that already has a body came from sendError and is left as it is; replacing it
        // would lose the specific reason.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string detail = "Request failed.";
        switch (res.status) {
          case 400: detail = "Bad request."; break;
          case 404: detail = "Not found."; break;
          case 405: detail = "Method not allowed."; break;
          case 413: detail = uploadLimit; break;
          default: break;
        }
        res.set_content(json{{"detail", detail}}.dump(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Catches what a handler lets escape, including exceptions carried over from atJobPriority. The
  // exception must be thrown again to reach its message; one not derived from std::exception keeps
  // the text "unknown error".
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    sendError(res, 500, "Internal error: " + what);
  });
}

// Accepts a new song or stem and queues its first analysis. The audio streams directly to its
// final place in a new session folder, so the folder exists before anything has been checked. Each
// refusal after that point has to remove it, which is what `refuse` does; returns that do not use
// it clean up by other means.
void HttpApi::analyzeAdvanced(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) return sendError(res, 400, "Expected a multipart form upload.");
  const std::string taskId = newToken();
  const std::string sessionDir = config_.dataDir + "/" + SessionLayout::sessionDir(taskId);
  std::error_code ec;
  fs::create_directories(sessionDir, ec);
  // A full disk is singled out as 507, which tells the client that trying again later can help.
  // Other failures to create the folder give a plain 500.
  if (ec == std::errc::no_space_on_device)
    return sendError(res, 507, "The disk is full: the upload cannot be stored. Please try again later.");
  if (ec) return sendError(res, 500, "Cannot store the upload.");
  const std::string sourcePath = config_.dataDir + "/" + SessionLayout::sourceFile(taskId);
  // Nothing of a refused upload stays on disk.
  auto discard = [&] { fs::remove_all(sessionDir, ec); };
  auto refuse = [&](int status, const std::string& detail) {
    discard();
    sendError(res, status, detail);
  };
  // A refused token stops the upload as soon as it has arrived, not after the audio is stored.
  TokenCheck checkToken;
  // Without a secret the check stays empty, and readForm tests for that before calling it.
  if (config_.jwtSecret)
    checkToken = [this](const std::string& token) -> std::optional<std::string> {
      auto user = userOfLiveAccount(token, *config_.jwtSecret, store_);
      if (user) return std::nullopt;
      return user.error().message;
    };
  const auto received =
      receiveUpload(req, reader, res, sourcePath, config_.maxUploadBytes, nullptr, discard, checkToken);
  if (!received) return;
  const Form& form = *received;
  // Repeats the token check made during the upload. The earlier one sees the token only if another
  // part follows it and does not yield the user id, which is needed here for the session record.
  const auto user = authenticate(config_, store_, form, res);
  if (!user) return (void)fs::remove_all(sessionDir, ec);
  if (!form.hasFile || form.fileBytes == 0) return refuse(400, "No audio file was sent in the field \"file\".");

  const std::string uploadType = form.field("upload_type").value_or("");
  if (uploadType != "mix" && uploadType != "stem") return refuse(400, "upload_type must be \"mix\" or \"stem\".");
  const std::string profile = form.field("acoustic_profile").value_or("standard");
  if (profile != "standard" && profile != "classical")
    return refuse(400, "acoustic_profile must be \"standard\" or \"classical\".");

  std::vector<std::string> instruments;
  if (const auto text = form.field("instruments_json")) {
    const auto parsed = server::parseJson(*text);
    if (!parsed.ok() && parsed.error().code == "json_too_deep")
      return refuse(400, "instruments_json is not accepted: " + parsed.error().message + ".");
    if (!parsed.ok() || !parsed->is_array()) return refuse(400, "instruments_json must be a JSON list of stem names.");
    // Each entry must be a string before get<std::string>() is called, which would throw on
    // another type. The first unknown name refuses the whole upload, so no stem is dropped
    // silently.
    for (const auto& v : *parsed) {
      if (!v.is_string() || !isKnownStem(v.get<std::string>()))
        return refuse(400, "instruments_json names an unknown stem: " + v.dump() + ".");
      instruments.push_back(v.get<std::string>());
    }
  }
  std::string stemTarget = form.field("stem_target").value_or("none");
  if (uploadType == "stem") {
    if (!isKnownStem(stemTarget)) return refuse(400, "stem_target must name a known stem.");
    // For a stem upload the target is the only instrument, whatever instruments_json listed. The
    // list has still been validated above, so a bad one is refused in this case too.
    instruments = {stemTarget};
  } else {
    // A mix has no single target, so a stem_target sent along with it is ignored. An empty or
    // missing instrument list is replaced by the default for the chosen profile.
    stemTarget = "none";
    if (instruments.empty())
      instruments = profile == "classical"
                        ? std::vector<std::string>{"piano", "orchestral", "other"}
                        : std::vector<std::string>{"bass", "drums", "piano", "other", "vocals", "instrumental"};
  }
  // Probes the file before anything is recorded, so unusable audio is answered at once with 400
  // and not later as a failed job.
  if (auto probe = dsp::probeAudioFile(sourcePath, config_.decodeLimits()); !probe)
    return refuse(400, "The uploaded file is not usable audio: " + probe.error().message + ".");

  SessionRecord session{taskId, *user, uploadType, stemTarget, profile, json(instruments).dump(), form.fileName, 0};
  JobRecord job;
  job.jobId = newToken();
  job.taskId = taskId;
  job.kind = job_kind::kInitialStemAnalysis;
  job.target = uploadType == "stem" ? stemTarget : "mix";
  job.message = "Queued for processing...";
  // Checked again as the session is stored: the account may have been deleted while the audio arrived.
  if (auto st = store_.createSession(session); !st) {
    const auto [status, detail] = sessionNotRecorded(st.error());
    return refuse(status, detail);
  }
  // The job is stored before its id is submitted, since the runner receives nothing but the id.
  // The session comes before the job because the job record refers to it.
  if (auto st = store_.createJob(job); !st) return refuse(500, "Cannot record the job.");
  runner_.submit(job.jobId);
  sendJson(res, 200, json{{"task_id", taskId}, {"job_id", job.jobId}, {"status", job_status::kQueued}});
}

// Queues one more stem for an existing session. The fields are checked before the store is asked,
// and the session's owner before a job is created, so a refused request leaves nothing behind.
void HttpApi::generateStemOnDemand(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  const auto read = readFieldsOnly(req, reader, res);
  if (!read) return;
  const Form& form = *read;
  const auto user = authenticate(config_, store_, form, res);
  if (!user) return;
  // Generating work on a session is the owner's call: once tokens can be checked, one is required.
  if (config_.jwtSecret && user->empty()) return sendError(res, 401, "An access token is required.");
  const auto taskId = form.field("task_id");
  const auto target = form.field("target_stem");
  if (!taskId || taskId->empty()) return sendError(res, 400, "task_id is required.");
  if (!target || target->empty()) return sendError(res, 400, "target_stem is required.");
  if (!isToken(*taskId)) return sendError(res, 400, "task_id is not a valid id.");
  if (!isKnownStem(*target)) return sendError(res, 400, "target_stem must name a known stem.");
  const auto session = store_.session(*taskId);
  if (!session) return sendError(res, 404, "Task not found.");
  // Ownership is compared only when tokens can be checked and the session has an owner. A session
  // recorded without a user accepts any signed-in caller.
  if (config_.jwtSecret && !session->userId.empty() && session->userId != *user)
    return sendError(res, 403, "This session belongs to another user.");
  JobRecord job;
  job.jobId = newToken();
  job.taskId = *taskId;
  job.kind = job_kind::kStemGeneration;
  job.target = *target;
  job.message = "Queued for processing...";
  if (auto st = store_.createJob(job); !st) return sendError(res, 500, "Cannot record the job.");
  runner_.submit(job.jobId);
  sendJson(res, 200, json{{"task_id", *taskId}, {"job_id", job.jobId}, {"status", job_status::kQueued}});
}

void HttpApi::taskStatus(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("task_id") || req.get_param_value("task_id").empty())
    return sendError(res, 400, "task_id is required.");
  const std::string id = req.get_param_value("task_id");
  if (!isToken(id)) return sendError(res, 400, "task_id is not a valid id.");
  auto sendDocument = [&res](const std::string& document) {
    res.status = 200;
    res.set_content(document, "application/json");
  };
  // A finished job polled by its own id is answered from the cache without touching the store. A
  // session id does not match here, because documents are stored under job ids.
  if (const auto cached = finishedStatus_.find(id)) return sendDocument(*cached);
  // The poll names a job; a session id is answered with the session's own result, so an extra job that
  // failed later (an on-demand stem, an X-Ray, a render) is reported on its own id and never makes a
  // session whose stems are complete look failed.
  auto job = store_.job(id);
  if (!job) job = store_.sessionResultJob(id, job_kind::kInitialStemAnalysis);
  if (!job) return sendError(res, 404, "Task not found.");
  // An unfinished job's progress still changes, so its document is built anew for each poll and
  // not cached.
  if (!isFinished(*job)) return sendDocument(statusDocument(*job, std::nullopt));
  // Second look, now with the resolved job id: a session id was not found above, but its job's
  // document may already be cached.
  if (const auto cached = finishedStatus_.find(job->jobId)) return sendDocument(*cached);
  const auto result = job->status == job_status::kComplete ? store_.jobResult(job->jobId) : std::nullopt;
  // The document is shared with the cache and const, so other requests can send it at the same
  // time, and it stays valid here even if the cache drops it meanwhile.
  auto document = std::make_shared<const std::string>(statusDocument(*job, result));
  finishedStatus_.put(job->jobId, document);
  sendDocument(*document);
}

void HttpApi::downloadStem(const httplib::Request& req, httplib::Response& res) {
  const std::string taskId = req.matches[1];
  const std::string stem = req.matches[2];
  // A malformed id gets the same 404 as an unknown one, and neither value takes part in building a
  // path before its shape has been checked.
  if (!isToken(taskId) || !isStemKey(stem)) return sendError(res, 404, "Stem not found.");
  const std::string format = req.has_param("format") ? req.get_param_value("format") : "ogg";
  if (format != "ogg" && format != "flac") return sendError(res, 400, "format must be \"ogg\" or \"flac\".");
  const auto relative = store_.stemPath(taskId, stem);
  if (!relative) return sendError(res, 404, "Stem not found.");
  const std::string flacPath = config_.dataDir + "/" + *relative;
  // The store's record and the file are separate things: the record may name a file that is no
  // longer there. This test comes before the encoding step, so a missing source is a 404 and not a
  // failed encoding.
  if (!fs::exists(flacPath)) return sendError(res, 404, "Stem not found.");
  std::string servePath = flacPath;
  std::string contentType = "audio/flac";
  if (format == "ogg") {
    // The cache supplies the path of an encoded copy for this task and stem; FLAC is served
    // directly from the stored file.
    auto encoded = oggCache_.ensure(taskId, stem);
    if (!encoded) return sendError(res, 500, "Cannot encode the stem: " + encoded.error().message);
    servePath = encoded.value();
    contentType = "audio/ogg";
  }
  std::ifstream in(servePath, std::ios::binary);
  if (!in) return sendError(res, 404, "Stem not found.");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.status = 200;
  res.set_content(std::move(data), contentType.c_str());
}

// Queues a pitch trace of one stem, guided by the notes the client sends. The checks go from cheap
// to costly: the fields first, then the JSON, then the store. The notes are written into the job's
// own request folder, because the job record has no place for them.
void HttpApi::analyzeXray(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const auto form = readFieldsOnly(req, reader, res);
  if (!form) return;
  const auto taskId = taskIdOf(*form, res);
  if (!taskId) return;
  const auto stemTarget = stemTargetOf(*form, res);
  if (!stemTarget) return;
  const std::string& stem = *stemTarget;
  // The result of lookupStem can be used without a test, because stemTargetOf has already
  // confirmed that the catalog has this key.
  if (!dsp::lookupStem(stem)->hasPitchedNotes) return sendError(res, 400, "stem_target has no pitch to trace.");
  const auto manifestText = form->field("notes_manifest");
  if (!manifestText) return sendError(res, 400, "notes_manifest is required.");
  const auto notes = jsonOf(*manifestText, "notes_manifest", res);
  if (!notes) return;
  if (!isListOfObjects(*notes)) return sendError(res, 400, "notes_manifest must be a JSON list of note records.");
  if (!store_.session(*taskId)) return sendError(res, 404, "Task not found.");
  if (!store_.stemPath(*taskId, stem)) return sendError(res, 404, "Stem not found.");

  JobRecord job;
  job.jobId = newToken();
  job.taskId = *taskId;
  job.kind = job_kind::kXrayReprocess;
  job.target = stem;
  job.message = "Queued for X-Ray tracking...";
  const std::string requestDir = config_.dataDir + "/" + SessionLayout::requestDir(*taskId, job.jobId);
  std::error_code ec;
  fs::create_directories(requestDir, ec);
  // The notes have to be complete on disk before the job is submitted, since it may start at once
  // on another thread.
  if (ec || !writeFileAtomically(requestDir + "/notes.json", notes->dump()))
    return sendError(res, 500, "Cannot store the request.");
  if (auto st = store_.createJob(job); !st) {
    fs::remove_all(requestDir, ec);
    return sendError(res, 500, "Cannot record the job.");
  }
  runner_.submit(job.jobId);
  sendJson(res, 200, json{{"task_id", *taskId}, {"job_id", job.jobId}, {"status", job_status::kQueued}});
}

// Takes a render request with its optional audio and queues either a single stem or the whole mix.
// All files stay in a folder under incoming/ until everything is checked; then the folder moves
// into the session in one rename. Up to that move `refuse` cleans up, and after it the request
// folder itself must be removed.
void HttpApi::batchRenderAndMix(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) return sendError(res, 400, "Expected a multipart form upload.");
  const std::string fileId = newToken();
  const std::string incoming = config_.dataDir + "/incoming/" + fileId;
  std::error_code ec;
  fs::create_directories(incoming, ec);
  if (ec) return sendError(res, 500, "Cannot store the upload.");
  const Spool spool{incoming, {"render_data_file", "audio_stems"}, config_.maxUploadBytes};
  // Nothing of a refused request stays on disk.
  auto discard = [&] { fs::remove_all(incoming, ec); };
  auto refuse = [&](int status, const std::string& detail) {
    discard();
    sendError(res, status, detail);
  };
  const auto received = receiveUpload(req, reader, res, "", config_.maxUploadBytes, &spool, discard);
  if (!received) return;
  const Form& form = *received;
  const auto taskId = taskIdOf(form, res);
  if (!taskId) return (void)fs::remove_all(incoming, ec);
  const ExportFormat* format = findExportFormat(form.field("export_format").value_or(""));
  if (!format) return refuse(400, "export_format must be \"wav\", \"flac\", \"mp3\" or \"opus\".");

  std::optional<std::string> manifestText = form.field("render_data_file");
  for (const auto& part : form.spooled) {
    if (part.name != "render_data_file") continue;
    // The size is checked before the file is read, since the general upload limit is meant for
    // audio on disk, while the manifest is held in memory both as text and as parsed JSON.
    if (part.bytes > kMaxManifestBytes)
      return refuse(413, "render_data_file exceeds the limit of " + megabytes(kMaxManifestBytes) + ".");
    manifestText = readWholeFile(part.path);
  }
  if (!manifestText) return refuse(400, "render_data_file is required.");
  const auto manifest = jsonOf(*manifestText, "render_data_file", res);
  if (!manifest) return (void)fs::remove_all(incoming, ec);
  if (!manifest->is_object()) return refuse(400, "render_data_file must hold a JSON object.");
  // The key is tested with contains() first: operator[] on a const JSON object requires the key to
  // exist. A manifest without the key is accepted.
  if (manifest->contains("processing_mode")) {
    const json& mode = (*manifest)["processing_mode"];
    if (!mode.is_string() || (mode != "advanced" && mode != "classic"))
      return refuse(400, "processing_mode must be \"advanced\" or \"classic\".");
  }
  if (manifest->contains("mixer_state") && !(*manifest)["mixer_state"].is_object())
    return refuse(400, "mixer_state must be an object of channel states.");
  // Anything but a string, null included, counts as no solo stem, and the request then becomes a
  // render of the whole mix.
  const std::string soloStem = manifest->contains("solo_stem") && (*manifest)["solo_stem"].is_string()
                                   ? (*manifest)["solo_stem"].get<std::string>()
                                   : "";
  const bool stemRender = !soloStem.empty();
  if (stemRender && !isKnownStem(soloStem)) return refuse(400, "solo_stem must name a known stem.");
  if (stemRender && manifest->contains("edits") && !isListOfObjects((*manifest)["edits"]))
    return refuse(400, "edits must be a JSON list of note records.");

  RenderRequest request;
  request.exportFormat = format->name;
  request.manifest = *manifest;
  for (const auto& part : form.spooled) {
    if (part.name != "audio_stems") continue;
    // The stem is taken from the part's client file name, which must match this task's id, so
    // audio exported from another session is refused.
    const auto key = stemKeyOfPartName(part.fileName, *taskId);
    if (!key || !isKnownStem(dsp::channelOfStem(*key)))
      return refuse(400, "An audio_stems part is not named stems_{task id}_{stem}.{extension}.");
    if (auto probe = dsp::probeAudioFile(part.path, config_.decodeLimits()); !probe)
      return refuse(400, "The audio_stems part for " + *key + " is not usable audio: " + probe.error().message + ".");
    // Only the bare file name is stored, such as "part-1", because the folder is renamed below and
    // a full path would then point to nothing. If two parts name the same stem, the later one is
    // used.
    request.parts[*key] = fs::path(part.path).filename().string();
  }
  if (!store_.session(*taskId)) return refuse(404, "Task not found.");
  // A solo stem has to come from somewhere: either sent with this request or already stored in the
  // session. A mix is checked in the same way just below, where one uploaded part or one stored
  // stem is enough.
  if (stemRender && !request.parts.contains(soloStem) && !store_.stemPath(*taskId, soloStem))
    return refuse(404, "Stem not found.");
  if (!stemRender && request.parts.empty() && store_.stemsOf(*taskId).empty())
    return refuse(404, "The session has no stems to mix.");

  const json requestDocument{
      {"export_format", request.exportFormat}, {"manifest", request.manifest}, {"parts", request.parts}};
  if (!writeFileAtomically(incoming + "/" + RenderRequest::kFileName, requestDocument.dump()))
    return refuse(500, "Cannot store the request.");
  const std::string requestDir = config_.dataDir + "/" + SessionLayout::requestDir(*taskId, fileId);
  // Only the parent is created, because the rename itself brings the last folder into being. The
  // rename needs both places on one file system, which holds as long as dataDir is not split over
  // several mounts.
  fs::create_directories(fs::path(requestDir).parent_path(), ec);
  if (!ec) fs::rename(incoming, requestDir, ec);
  if (ec) return refuse(500, "Cannot store the request.");
  JobRecord job;
  job.jobId = newToken();
  job.taskId = *taskId;
  job.kind = stemRender ? job_kind::kRenderStem : job_kind::kRenderMaster;
  job.target = fileId;
  job.message = "Queued for rendering...";
  if (auto st = store_.createJob(job); !st) {
    // The files are no longer under incoming/, so `refuse` would not find them; the moved folder
    // is removed here instead.
    fs::remove_all(requestDir, ec);
    return sendError(res, 500, "Cannot record the job.");
  }
  runner_.submit(job.jobId);
  sendJson(res, 200, json{{"status", "success"}, {"task_id", *taskId}, {"job_id", job.jobId}});
}

void HttpApi::downloadMix(const httplib::Request& req, httplib::Response& res) {
  const std::string fileId = req.matches[1];
  if (!isToken(fileId)) return sendError(res, 404, "Rendered file not found.");
  const auto file = store_.renderedFile(fileId);
  if (!file) return sendError(res, 404, "Rendered file not found.");
  // The parameter only confirms the format and converts nothing. An unknown name is a 400, a known
  // one that differs from the rendered format a 404.
  if (req.has_param("format")) {
    const std::string format = req.get_param_value("format");
    if (!findExportFormat(format)) return sendError(res, 400, "format must be \"wav\", \"flac\", \"mp3\" or \"opus\".");
    if (format != file->format) return sendError(res, 404, "The file was rendered as " + file->format + ".");
  }
  const std::string path = config_.dataDir + "/" + file->relativePath;
  if (!fs::exists(path)) return sendError(res, 404, "Rendered file not found.");
  res.status = 200;
  res.set_content(readWholeFile(path), findExportFormat(file->format)->contentType);
}

// Builds a WAV file with cue markers from a stored stem and answers with it directly, without a
// job. All markers are validated before the stem is decoded, which is the costly step.
void HttpApi::exportMarkedStem(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  const auto form = readFieldsOnly(req, reader, res);
  if (!form) return;
  const auto taskId = taskIdOf(*form, res);
  if (!taskId) return;
  const auto stemTarget = stemTargetOf(*form, res);
  if (!stemTarget) return;
  const std::string& stem = *stemTarget;
  const auto markersText = form->field("markers_json");
  if (!markersText) return sendError(res, 400, "markers_json is required.");
  const auto parsed = jsonOf(*markersText, "markers_json", res);
  if (!parsed) return;
  const std::string shape = "markers_json must be a JSON list of {\"timestamp_sec\": number, \"label\": text}.";
  if (!parsed->is_array()) return sendError(res, 400, shape);
  if (parsed->size() > kMaxMarkers)
    return sendError(res, 400, "markers_json holds more than " + std::to_string(kMaxMarkers) + " markers.");
  std::vector<dsp::CueMarker> markers;
  for (const auto& m : *parsed) {
    // The order within the condition matters: each member is tested for presence before it is
    // read, since operator[] on a const object requires the key. Whole numbers pass is_number() as
    // well and are converted to double.
    if (!m.is_object() || !m.contains("timestamp_sec") || !m["timestamp_sec"].is_number() || !m.contains("label") ||
        !m["label"].is_string())
      return sendError(res, 400, shape);
    markers.push_back(dsp::CueMarker{m["timestamp_sec"].get<double>(), m["label"].get<std::string>()});
  }
  if (!store_.session(*taskId)) return sendError(res, 404, "Task not found.");
  const auto relative = store_.stemPath(*taskId, stem);
  if (!relative) return sendError(res, 404, "Stem not found.");
  auto audio = dsp::decodeAudioFile(config_.dataDir + "/" + *relative, config_.decodeLimits());
  // The stem is the service's own file and the request was in order, so a failure to read it is a
  // 500.
  if (!audio) return sendError(res, 500, "Cannot read the stem: " + audio.error().message);
  res.status = 200;
  res.set_content(dsp::markedWavBytes(audio.value(), markers), "audio/wav");
}

// Analyses the rhythm of up to three uploaded stems while the client waits. Drums are required,
// bass and helper may be absent. A song without a steady beat is still answered with 200, its
// outcome being described inside the document; 500 is kept for an analysis that fails.
void HttpApi::analyzeRhythm(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const auto upload = receiveAudioForm(config_, req, reader, res, {"drums_file", "bass_file", "helper_file"});
  if (!upload) return;
  if (const auto overrides = upload->form.field("user_overrides_json")) {
    const auto parsed = jsonOf(*overrides, "user_overrides_json", res);
    if (!parsed) return;
    if (!parsed->is_array()) return sendError(res, 400, "user_overrides_json must be a JSON list.");
  }
  const auto drumParts = upload->parts("drums_file");
  if (drumParts.empty()) return sendError(res, 400, "drums_file is required.");
  // Owns the decoded samples for the whole call. The sources below hold pointers into this map, so
  // it must not be changed after they have been built.
  std::map<std::string, std::vector<float>> audio;
  for (const char* field : {"drums_file", "bass_file", "helper_file"}) {
    const auto parts = upload->parts(field);
    if (parts.empty()) continue;
    if (parts.size() > 1) return sendError(res, 400, std::string(field) + " was sent more than once.");
    auto mono = monoOfPart(*parts.front(), field, config_.decodeLimits(), res);
    if (!mono) return;
    audio[field] = std::move(*mono);
  }
  // Gives nullptr for a stem that was not sent. The test with contains() comes first because
  // operator[] would otherwise insert an empty entry, and a missing stem would look like silent
  // audio.
  const auto find = [&](const char* field) { return audio.contains(field) ? &audio[field] : nullptr; };
  const dsp::RhythmSources sources{find("drums_file"), find("bass_file"), find("helper_file"), dsp::kAnalysisRateHz};
  const auto analysis = atJobPriority([&] { return dsp::analyzeRhythm(sources); });
  if (!analysis) return sendError(res, 500, "Rhythm analysis failed: " + analysis.error().message);
  sendJson(res, 200, rhythmAnswer(analysis.value()));
}

namespace {

constexpr std::size_t kMaxInspectedParts = 8;

// "{stem}_check.wav" names the stem inspected; anything else is taken for a vocal.
std::string inspectedStem(const std::string& fileName) {
  // "drums_check.wav" is cut at "_check" to "drums", which is used if the catalog knows it. A name
  // without the marker gives an empty key, and an unknown key likewise ends as "vocals".
  const auto cut = fileName.find("_check");
  const std::string key = cut == std::string::npos ? "" : fileName.substr(0, cut);
  return isKnownStem(key) ? key : "vocals";
}

}  // namespace

void HttpApi::detectAiVocal(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const auto upload = receiveAudioForm(config_, req, reader, res, {"files"});
  if (!upload) return;
  // The audio is already on disk at this point; leaving here destroys `upload`, which removes it.
  // An anonymous caller passes, since only nullopt stops the request.
  if (!authenticate(config_, store_, upload->form, res)) return;
  const auto parts = upload->parts("files");
  if (parts.empty()) return sendError(res, 400, "No audio was sent in the field \"files\".");
  if (parts.size() > kMaxInspectedParts)
    return sendError(res, 400, "At most " + std::to_string(kMaxInspectedParts) + " files are inspected at once.");
  // Several parts (the pieces of a drum kit) are heard together, as one stem.
  std::vector<float> mono;
  int fileRateHz = 0;
  for (const SpooledPart* part : parts) {
    int rateHz = 0;
    auto decoded = monoOfPart(*part, "files part " + part->fileName, config_.decodeLimits(), res, &rateHz);
    if (!decoded) return;
    // The report shows a single rate, that of the first part, even when later parts were recorded
    // at another one.
    if (fileRateHz == 0) fileRateHz = rateHz;
    // Grows to the longest part: pieces of 3 and 5 samples give 5, of which the last two come from
    // the second piece alone. Adding by index is correct because monoOfPart has brought all parts
    // to the same rate.
    if (decoded->size() > mono.size()) mono.resize(decoded->size(), 0.0f);
    for (std::size_t i = 0; i < decoded->size(); ++i) mono[i] += (*decoded)[i];
  }
  const std::string stem = inspectedStem(parts.front()->fileName);
  const auto features = atJobPriority([&] { return dsp::extractDetectorFeatures(mono, dsp::kAnalysisRateHz, stem); });
  std::string fileName;
  for (const SpooledPart* part : parts) fileName += (fileName.empty() ? "" : ", ") + part->fileName;
  // Holds a pointer to `mono`, which must therefore live until the report is built. The duration
  // is that of the longest part, measured at the analysis rate: the number of samples divided by
  // samples per second.
  const InspectedAudio audio{fileName, static_cast<double>(mono.size()) / dsp::kAnalysisRateHz, fileRateHz, &mono,
                             dsp::kAnalysisRateHz};
  sendJson(res, 200, detectorReport(audio, features, store_.detectorWeights()));
}

namespace {

// The session a comparison without one is recorded under.
constexpr const char* kTemporarySession = "temp_session";

}  // namespace

// Queues the comparison of two takes of the same passage. Both takes and their notes are checked
// before a session is created or looked up, so a refused upload does not leave an empty session.
// Until the folder is moved, each early return lets `upload` delete the files.
void HttpApi::compareTakes(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  auto upload = receiveAudioForm(config_, req, reader, res, {"file_1", "file_2"});
  if (!upload) return;
  const Form& form = upload->form;
  const auto user = authenticate(config_, store_, form, res);
  if (!user) return;
  const std::string sessionId = form.field("session_id").value_or("");
  if (sessionId.empty()) return sendError(res, 400, "session_id is required.");
  if (sessionId != kTemporarySession && !isToken(sessionId))
    return sendError(res, 400, "session_id is not a valid id.");
  json notes[2];
  const char* noteFields[] = {"notes_a_json", "notes_b_json"};
  for (int k = 0; k < 2; ++k) {
    // Notes are optional: a missing field is read as an empty list. A field sent empty is parsed
    // as it stands and not replaced.
    const auto parsed = jsonOf(form.field(noteFields[k]).value_or("[]"), noteFields[k], res);
    if (!parsed) return;
    if (!isListOfObjects(*parsed))
      return sendError(res, 400, std::string(noteFields[k]) + " must be a JSON list of note records.");
    notes[k] = *parsed;
  }
  const SpooledPart* takes[2] = {nullptr, nullptr};
  const char* fileFields[] = {"file_1", "file_2"};
  for (int k = 0; k < 2; ++k) {
    const auto parts = upload->parts(fileFields[k]);
    // Catches both a missing take and one sent twice, since either would leave it unclear which
    // audio to compare.
    if (parts.size() != 1) return sendError(res, 400, std::string(fileFields[k]) + " must be sent once.");
    if (auto probe = dsp::probeAudioFile(parts.front()->path, config_.decodeLimits()); !probe)
      return sendError(res, 400, std::string(fileFields[k]) + " is not usable audio: " + probe.error().message + ".");
    takes[k] = parts.front();
  }
  std::string taskId = sessionId;
  if (sessionId == kTemporarySession) {
    // The placeholder id is replaced by a real token, so each comparison without a session gets a
    // record and a folder of its own.
    taskId = newToken();
    const SessionRecord session{taskId, *user, "compare", "none", "standard", "[]", takes[0]->fileName, 0};
    if (auto st = store_.createSession(session); !st) {
      const auto [status, detail] = sessionNotRecorded(st.error());
      return sendError(res, status, detail);
    }
  } else {
    const auto session = store_.session(taskId);
    if (!session) return sendError(res, 404, "Task not found.");
    if (config_.jwtSecret && !session->userId.empty() && session->userId != *user)
      return sendError(res, 403, "This session belongs to another user.");
  }

  JobRecord job;
  job.jobId = newToken();
  job.taskId = taskId;
  job.kind = job_kind::kDualTakeCompare;
  job.target = job.jobId;
  job.message = "Queued for alignment...";
  // The uploads move into the session only once everything was checked.
  std::error_code ec;
  // The parts are renamed from their arrival numbers to fixed names, so the job can tell take A
  // from take B whatever order the client sent them in.
  if (fs::rename(takes[0]->path, upload->dir + "/" + DualTakeRequest::kTakeA, ec); ec)
    return sendError(res, 500, "Cannot store the request.");
  if (fs::rename(takes[1]->path, upload->dir + "/" + DualTakeRequest::kTakeB, ec); ec)
    return sendError(res, 500, "Cannot store the request.");
  if (!writeFileAtomically(upload->dir + "/" + DualTakeRequest::kFileName, json{{"notes_b", notes[1]}}.dump()))
    return sendError(res, 500, "Cannot store the request.");
  const std::string requestDir = config_.dataDir + "/" + SessionLayout::requestDir(taskId, job.jobId);
  fs::create_directories(fs::path(requestDir).parent_path(), ec);
  if (!ec) fs::rename(upload->dir, requestDir, ec);
  if (ec) return sendError(res, 500, "Cannot store the request.");
  upload->dir.clear();  // now the job's
  if (auto st = store_.createJob(job); !st) {
    fs::remove_all(requestDir, ec);
    return sendError(res, 500, "Cannot record the job.");
  }
  runner_.submit(job.jobId);
  sendJson(res, 200, json{{"status", "processing"}, {"call_id", job.jobId}, {"task_id", taskId}});
}

void HttpApi::takeComparisonStatus(const httplib::Request& req, httplib::Response& res) {
  const std::string callId = req.matches[1];
  if (!isToken(callId)) return sendError(res, 404, "Comparison not found.");
  const std::string taskId = req.has_param("task_id") ? req.get_param_value("task_id") : "";
  // The same cache also serves taskStatus, which stores a differently shaped document under the
  // plain job id. The prefix keeps the two apart; deleteAccount has to forget both keys.
  const std::string cacheKey = "dual-take/" + callId;
  auto sendDocument = [&res](const std::string& document) {
    res.status = 200;
    res.set_content(document, "application/json");
  };
  // The record is read even if the answer is cached, because the job's kind and its task id must
  // be checked before anything is sent.
  const auto job = store_.job(callId);
  if (!job || job->kind != job_kind::kDualTakeCompare) return sendError(res, 404, "Comparison not found.");
  // The task id is optional, but one that names another session does not reach this comparison.
  if (!taskId.empty() && taskId != job->taskId) return sendError(res, 404, "Comparison not found.");
  if (const auto cached = finishedStatus_.find(cacheKey)) return sendDocument(*cached);
  if (!isFinished(*job)) return sendDocument(dualTakeStatus(*job, std::nullopt));
  const auto result = job->status == job_status::kComplete ? store_.jobResult(job->jobId) : std::nullopt;
  auto document = std::make_shared<const std::string>(dualTakeStatus(*job, result));
  finishedStatus_.put(cacheKey, document);
  sendDocument(*document);
}

namespace {

// Reports may be asked for before any upload; the notes travel with the request.
constexpr const char* kOfflineSession = "offline_session";

// A missing or empty field counts as 0. The whole text must be a number: for "12.5s" strtod stops
// before the "s", and the request is refused. It also accepts "inf" and "nan", which the isfinite
// test turns away.
std::optional<double> decimalOf(const Form& form, const std::string& name, httplib::Response& res) {
  const auto text = form.field(name);
  if (!text || text->empty()) return 0.0;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(value) || value < 0.0) {
    sendError(res, 400, name + " must be a non-negative decimal number.");
    return std::nullopt;
  }
  return value;
}

// The report's session and notes, shared by both documents; 400 or 404 and nullopt when they are not usable.
std::optional<json> reportNotes(SessionStore& store, const Form& form, httplib::Response& res) {
  const std::string taskId = form.field("task_id").value_or("");
  // The comma first sends the answer and then yields nullopt as the return value, so one statement
  // does both. The same form is used for the checks below.
  if (taskId.empty()) return sendError(res, 400, "task_id is required."), std::nullopt;
  if (taskId != kOfflineSession && !isToken(taskId))
    return sendError(res, 400, "task_id is not a valid id."), std::nullopt;
  const auto manifest = form.field("notes_manifest");
  if (!manifest) return sendError(res, 400, "notes_manifest is required."), std::nullopt;
  auto notes = jsonOf(*manifest, "notes_manifest", res);
  if (!notes) return std::nullopt;
  if (!isListOfObjects(*notes))
    return sendError(res, 400, "notes_manifest must be a JSON list of note records."), std::nullopt;
  // The offline placeholder has no record in the store, so only real ids are looked up. This comes
  // last, after the checks that need no store.
  if (taskId != kOfflineSession && !store.session(taskId)) return sendError(res, 404, "Task not found."), std::nullopt;
  return notes;
}

}  // namespace

void HttpApi::generateDossier(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  const auto form = readFieldsOnly(req, reader, res);
  if (!form) return;
  // Without session_meta the figures are computed from an empty object. What was sent must be an
  // object too, so the code that reads it can rely on the type.
  json meta = json::object();
  if (const auto text = form->field("session_meta")) {
    const auto parsed = jsonOf(*text, "session_meta", res);
    if (!parsed) return;
    if (!parsed->is_object()) return sendError(res, 400, "session_meta must be a JSON object.");
    meta = *parsed;
  }
  const auto notes = reportNotes(store_, *form, res);
  if (!notes) return;
  // Computed once and used for both the PDF and the text, so the two versions of the report cannot
  // show different numbers.
  const DossierFigures figures = dossierFigures(*notes, meta);
  const auto pdf = atJobPriority([&] { return dossierPdf(figures); });
  if (!pdf) return sendError(res, 500, "Cannot draw the dossier: " + pdf.error().message);
  // The workstation asks the same endpoint for the PDF and for the text to read: both are answered.
  sendJson(
      res, 200,
      json{{"status", "success"}, {"pdf_b64", base64Encode(pdf.value())}, {"report_md", dossierMarkdown(figures)}});
}

void HttpApi::generateCantrix(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  const auto form = readFieldsOnly(req, reader, res);
  if (!form) return;
  CantrixView view;
  // Defaults to the whole song when the field is missing. An empty field is refused, as is any
  // spelling other than the two exact words.
  const std::string fullSong = form->field("full_song").value_or("true");
  if (fullSong != "true" && fullSong != "false") return sendError(res, 400, "full_song must be \"true\" or \"false\".");
  view.fullSong = fullSong == "true";
  // All three times are checked even if the whole song is drawn, so a malformed number is reported
  // regardless of the view. Missing ones are 0.
  const auto start = decimalOf(*form, "visible_start", res);
  if (!start) return;
  const auto end = decimalOf(*form, "visible_end", res);
  if (!end) return;
  const auto duration = decimalOf(*form, "song_duration", res);
  if (!duration) return;
  view.visibleStartSec = *start;
  view.visibleEndSec = *end;
  view.songDurationSec = *duration;
  const auto notes = reportNotes(store_, *form, res);
  if (!notes) return;
  const json meta{{"stem_target", "pitch performance"}, {"duration", *duration}};
  sendJson(res, 200,
           json{{"status", "success"}, {"svg_b64", base64Encode(cantrixSvg(dossierFigures(*notes, meta), view))}});
}

namespace {

constexpr const char* kNoAccountDetail = "No account exists for this access token; it may have been deleted already.";

// Compares without regard to the case of ASCII letters: "AbC" equals "abc". The sizes are tested
// first because std::equal with three iterators would read past the end of a shorter second text.
// The characters are taken as unsigned because std::tolower is undefined for negative values.
bool sameAddress(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Training runs of more trials than this are several requests.
constexpr long long kMaxTrialsPerRun = 1000;
// Used when n_trials is not sent; it has to stay within the limit above, since the default itself
// is not checked.
constexpr long long kDefaultTrials = 50;

}  // namespace

// Deletes a user's sessions, files and finally the account. The order carries the meaning: mark
// the user so that no new session is recorded, list the sessions, refuse if a job is running,
// remove the data, and only then delete the account. Stopping earlier leaves an account with which
// the user can try again.
void HttpApi::deleteAccount(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const auto form = readFieldsOnly(req, reader, res);
  if (!form) return;
  if (!config_.jwtSecret || config_.backendUrl.empty())
    return sendError(res, 503, "Account deletion is not available: this service is not connected to the accounts.");
  const std::string token = form->field("access_token").value_or("");
  if (token.empty()) return sendError(res, 401, "An access token is required.");
  // Calls userOfAccessToken directly and not userOfLiveAccount: the latter refuses a user already
  // marked as deleted, who could then not repeat a deletion that had stopped halfway.
  const auto user = userOfAccessToken(token, *config_.jwtSecret, nowSec());
  if (!user) return sendError(res, 401, "Invalid access token: " + user.error().message + ".");
  // A valid signature proves who the user was, not that the account still exists.
  const BackendAccounts accounts(config_.backendUrl, *config_.jwtSecret, config_.backendTimeout);
  const auto exists = accounts.accountExists(*user);
  // `exists` carries two answers. If it holds an error, the question could not be put and nothing
  // is touched; if it holds false, the account is gone, but data may remain here.
  if (!exists) return sendError(res, 502, "Cannot check the account: " + exists.error().message + ".");
  // From here on no new work is recorded for the user, so no upload still arriving can land after the
  // sessions below are gone. A deletion that stops before the account is gone gives the user back.
  if (auto marked = store_.markUserDeleted(*user); !marked)
    return sendError(res, 500, "Cannot delete the account's records.");
  const auto keepAccount = [&](int status, const std::string& detail) {
    // The mark is taken back only when the account still exists. For an account that is already
    // gone it must stay, or a token that has not yet expired would be admitted again.
    if (*exists) (void)store_.unmarkUserDeleted(*user);
    sendError(res, status, detail);
  };
  // Listed after the user was marked, so no session can be added behind the list's back and be
  // missed by the loops below.
  const std::vector<std::string> sessions = store_.sessionsOfUser(*user);
  // An account already gone may still have data here (stored by a request that was checked before the
  // account went): that data is removed all the same, so it never outlives the account.
  if (!*exists && sessions.empty()) return sendError(res, 404, kNoAccountDetail);
  // A running job would write into a session after it is gone; a queued one finds no job and never starts.
  for (const std::string& taskId : sessions)
    for (const std::string& jobId : store_.jobsOfSession(taskId))
      if (const auto job = store_.job(jobId); job && job->status == job_status::kProcessing)
        return keepAccount(409, "A job of this account is still running; please try again when it has finished.");
  // The data goes first: an account whose data could not be removed stays, so that the user can try again.
  for (const std::string& taskId : sessions) {
    if (!isToken(taskId)) continue;  // every recorded id is one; only checked ids become paths
    std::error_code ec;
    // Files go before the records: if they cannot be removed, the store still lists the session
    // and the next attempt finds it. A folder that is already missing is not an error for
    // remove_all, so a repeated attempt gets past it.
    fs::remove_all(config_.dataDir + "/" + SessionLayout::sessionDir(taskId), ec);
    if (ec) return keepAccount(500, "Cannot delete the account's files: " + ec.message() + ".");
    // The job ids are read before the session is deleted, because they are still needed afterwards
    // to clear the cache.
    const auto jobs = store_.jobsOfSession(taskId);
    if (auto removed = store_.deleteSession(taskId); !removed)
      return keepAccount(500, "Cannot delete the account's records.");
    for (const auto& jobId : jobs) {
      // Finished documents are served from memory without asking the store, so results would stay
      // readable after the deletion if they were not dropped here, under both of their keys.
      finishedStatus_.forget(jobId);
      finishedStatus_.forget("dual-take/" + jobId);
    }
  }
  if (*exists) {
    const auto deleted = accounts.deleteAccount(*user);
    if (!deleted)
      return keepAccount(502, "Your data was deleted, but the account could not be: " + deleted.error().message + ".");
  }
  sendJson(res, 200, json{{"status", "success"}, {"message", "The account and all its data were deleted."}});
}

// Admits the caller to the AutoML routes or sends 403 and returns nullopt. Each refusal uses the
// same status and differs only in its text. The token must be valid and carry the configured
// address.
std::optional<TokenUser> HttpApi::administrator(const httplib::Request& req, httplib::Response& res) {
  // An empty configured address must be caught here: sameAddress would find it equal to an empty
  // address in a token.
  if (!config_.jwtSecret || config_.adminEmail.empty()) {
    sendError(res, 403, "No administrator is configured on this service.");
    return std::nullopt;
  }
  // Only the signed token says who the caller is; the x-user-email header is the caller's own claim.
  const std::string authorization = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // True only if the header begins with the prefix, including the space and the exact case. A
  // missing header is an empty string and is refused in the same way.
  if (authorization.rfind(kBearer, 0) != 0) {
    sendError(res, 403, "Administrator access needs the administrator's access token.");
    return std::nullopt;
  }
  auto user = tokenUser(std::string_view(authorization).substr(kBearer.size()), *config_.jwtSecret, nowSec());
  if (!user) {
    sendError(res, 403, "Invalid access token: " + user.error().message + ".");
    return std::nullopt;
  }
  if (!sameAddress(user->email, config_.adminEmail)) {
    sendError(res, 403, "Only the administrator may use the AutoML engine.");
    return std::nullopt;
  }
  return std::move(user.value());
}

void HttpApi::automlStatus(const httplib::Request& req, httplib::Response& res) {
  if (!administrator(req, res)) return;
  json status = automl_.status();
  std::string jobId;
  {
    // The lock is held just long enough to copy the id, so a slow store lookup does not hold up a
    // start request.
    std::lock_guard lock(automlMutex_);
    jobId = automlJobId_;
  }
  // The "job" member is left out when no job has been started since this object was created, or
  // when the store no longer has it.
  if (const auto job = jobId.empty() ? std::nullopt : store_.job(jobId))
    status["job"] = json{{"job_id", job->jobId},
                         {"kind", job->kind},
                         {"status", job->status},
                         {"progress", job->progress},
                         {"message", job->message}};
  sendJson(res, 200, status);
}

// Starts an ingestion or an optimization, one at a time. Parameters and the state of the engine
// are checked before the lock is taken; the test for a running job and the recording of the new
// one happen under it.
void HttpApi::automlStart(const httplib::Request& req, httplib::Response& res, const char* kind) {
  const auto admin = administrator(req, res);
  if (!admin) return;
  // Compares the text: two const char* values compared directly would be compared by address.
  const bool optimize = std::string(kind) == job_kind::kAutomlOptimize;
  long long trials = kDefaultTrials;
  if (optimize && req.has_param("n_trials")) {
    const std::string text = req.get_param_value("n_trials");
    char* end = nullptr;
    trials = std::strtoll(text.c_str(), &end, 10);
    // Refuses an empty value, trailing characters such as in "50x", and numbers out of range. A
    // number too large for long long is returned by strtoll as the largest value, which the upper
    // limit also turns away.
    if (text.empty() || end != text.c_str() + text.size() || trials < 1 || trials > kMaxTrialsPerRun)
      return sendError(res, 400, "n_trials must be a whole number from 1 to " + std::to_string(kMaxTrialsPerRun) + ".");
  }
  if (optimize && !automl_.canOptimize())
    return sendError(res, 409, "Ingest at least 2 AI and 2 human tracks before optimizing.");
  // Held to the end of the function. If it were released between the test and the assignment of
  // automlJobId_, two requests arriving together could both find no running job and both start
  // one.
  std::lock_guard lock(automlMutex_);
  if (!automlJobId_.empty())
    if (const auto running = store_.job(automlJobId_); running && !isFinished(*running))
      return sendError(res, 409, "An AutoML job is already running (" + running->kind + ", " + running->message + ").");
  const std::string taskId = newToken();
  const SessionRecord session{taskId, admin->id, "automl", "none", "standard", "[]", kind, 0};
  if (auto st = store_.createSession(session); !st) return sendError(res, 500, "Cannot record the session.");
  JobRecord job;
  job.jobId = newToken();
  job.taskId = taskId;
  job.kind = kind;
  // The job record has no field for the number of trials, so it travels as text in the target: 50
  // trials become "50".
  job.target = optimize ? std::to_string(trials) : "dataset";
  job.message = optimize ? "Queued for optimization..." : "Queued for ingestion...";
  if (auto st = store_.createJob(job); !st) return sendError(res, 500, "Cannot record the job.");
  // Set only after the job has been stored, so a failed start does not leave an id behind. It
  // comes before the submission, so the job is already known as the current one when it begins to
  // run.
  automlJobId_ = job.jobId;
  runner_.submit(job.jobId);
  json answer{{"status", "started"}, {"job_id", job.jobId}, {"task_id", taskId}, {"kind", job.kind}};
  if (optimize) answer["n_trials"] = trials;
  sendJson(res, 200, answer);
}

// The backup is made while the caller waits, without a job, and the answer names the file. It does
// not take the AutoML lock, so it does not wait for a start request.
void HttpApi::automlBackup(const httplib::Request& req, httplib::Response& res) {
  if (!administrator(req, res)) return;
  const auto file = automl_.backup(config_.backupDir);
  if (!file) return sendError(res, 500, "Backup failed: " + file.error().message + ".");
  sendJson(res, 200, json{{"status", "success"}, {"file", file.value()}});
}

}  // namespace tonvik::processing
