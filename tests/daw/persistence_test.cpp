// Autosave, session restore and project archives on the engine's offline
// backend, with a documents folder of the test's own, a manual clock, the
// debounce shrunk to milliseconds and scripted file dialogs.
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QFile>
#include <QSignalSpy>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_config.h"
#include "core/app_context.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/timings.h"
#include "daw/project_archive.h"
#include "main/tonvik_daw_state.h"
#include "platform/dialog_folder.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/scripted_dialogs.h"
#include "support/test_audio.h"
#include "ui/project_dialogs_qt.h"

#include <QPushButton>

using namespace tonvik;

namespace {

// The product is an int and fits at 3,600,000; storing it as a 64-bit value makes the hour sums in
// the age test 64-bit as well.
constexpr std::int64_t kHourMs = 3600 * 1000;

// A device that takes `budget` bytes and then fails as a full disk does.
class FullDisk : public QIODevice {
 public:
  // The base class open() just sets the mode, so the wrapper is ready for writing at once. The
  // inner device is held by reference and has to be open already and outlive the wrapper.
  FullDisk(QIODevice& inner, qint64 budget) : inner_(inner), budget_(budget) { open(QIODevice::WriteOnly); }
  bool isSequential() const override { return false; }
  // Both positions move together: QIODevice tracks its own, while the bytes land wherever the
  // inner device stands. Without the second seek, data written after a jump would go to the wrong
  // offset.
  bool seek(qint64 pos) override { return QIODevice::seek(pos) && inner_.seek(pos); }
  qint64 size() const override { return inner_.size(); }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  // Passes on what the budget still covers and then reports failure, so a partial write reaches
  // the inner device. With a budget of 100, a write of 60 leaves 40; a second write of 60 stores
  // 40 bytes and returns -1. Bytes rewritten after a seek cost budget again.
  qint64 writeData(const char* data, qint64 len) override {
    const qint64 n = std::min(len, budget_);
    budget_ -= n;
    if (n > 0 && inner_.write(data, n) != n) return -1;
    if (n == len) return n;
    // The autosave test looks for this text in the log, which proves that the device's own error
    // travels up to the message.
    setErrorString(QStringLiteral("No space left on device"));
    return -1;
  }

 private:
  QIODevice& inner_;
  qint64 budget_;
};

// Builds a file writer that still goes through writeFileAtomically, so its handling of an
// unfinished file is what gets tested, and only the producer sees the limited device. The budget
// is captured by value: a second file written by the same writer starts with the full amount.
ProjectPersistence::FileWriter failingAfter(qint64 budget) {
  return [budget](const QString& path, const FileProducer& produce) {
    return writeFileAtomically(path, [&](QIODevice& device) {
      FullDisk disk(device, budget);
      return produce(disk);
    });
  };
}

// Fixture that installs process-wide timings, clock and event log before it builds a workstation,
// and takes them down in the opposite direction. Tests that need a second workstation call
// makeState() again, which also redirects the dialogs and notices members to the new one.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, then with a null state.
    ASSERT_TRUE(env.engineReady());
    Timings t;
    // The waits in the autosave test are chosen around these 40 ms: pauses of 10 ms stay inside
    // the debounce, waits of 120 and 150 ms outlast it. Change them together.
    t.autoSaveDebounce = std::chrono::milliseconds(40);
    t.saveDialogDelay = std::chrono::milliseconds(1);
    t.pollPeriod = std::chrono::milliseconds(5);
    setTimings(t);
    // The global keeps a pointer to a member of this fixture, so TearDown has to clear it before
    // the fixture is destroyed.
    setClock(&clock);
    // The log callback captures this and appends to logs; it is dropped in TearDown while logs
    // still exists.
    appContext().eventLog = makeEventLog([this](const QString& m, const QString&) { logs << m; });
    state = makeState();
  }
  // The workstation goes first, while the log and the clock it may still use are installed. The
  // globals are cleared after it, so the next test finds neither a dangling clock nor shortened
  // timings.
  void TearDown() override {
    state.reset();
    appContext().eventLog.reset();
    setClock(nullptr);
    setTimings(Timings{});
  }

  // Builds a workstation with scripted dialogs and a notice spy. The members dialogs and notices
  // then belong to the newest workstation: after a second call, noticeTexts() no longer reports
  // anything from the first, and paths have to be scripted after the call, not before.
  std::unique_ptr<TonvikDAWState> makeState() {
    auto s = std::make_unique<TonvikDAWState>();
    s->serviceBaseUrl = QStringLiteral("http://127.0.0.1:9");  // nothing listens: a fetch fails at once
    auto d = std::make_unique<test::ScriptedProjectDialogs>();
    // The raw pointer is taken before ownership moves to the persistence object; it is there for
    // scripting answers and must not be deleted.
    dialogs = d.get();
    s->persistence().setDialogs(std::move(d));
    notices = std::make_unique<QSignalSpy>(s.get(), &TonvikDAWStateBase::noticeRequested);
    return s;
  }

  QString doc(const QString& name) const { return QDir(documentsDirectory()).filePath(name); }
  QString autosavePath() const { return doc(QStringLiteral("tonvik_autosave.json")); }
  // Returns the path so that calls can be nested in assignments and case tables. It uses EXPECT
  // because a fatal ASSERT cannot stand in a function that returns a value.
  QString writeDoc(const QString& name, const QByteArray& bytes) const {
    EXPECT_TRUE(writeFileAtomically(doc(name), bytes).ok());
    return doc(name);
  }
  // A file that cannot be opened gives the same empty array as an empty file, so tests that
  // compare contents first check that the earlier reading was not empty.
  static QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Counts by prefix, because several messages end in a reason that varies, as "Auto-save failed
  // silently: " does.
  int logCount(const QString& prefix) const {
    return int(std::count_if(logs.begin(), logs.end(), [&](const QString& l) { return l.startsWith(prefix); }));
  }
  // Takes the first argument of each recorded signal, in the order of emission, so a test can
  // check the sequence of notices too.
  QStringList noticeTexts() const {
    QStringList out;
    for (const auto& args : *notices) out << args.at(0).toString();
    return out;
  }

  // A project with every kind of data the archive and the autosave keep.
  void fillProject(TonvikDAWState& s) {
    // The stems have real audio because restoring and loading decode them again. Vocals and bass
    // exist as files, while piano is held just as a buffer further down, so a save has to handle
    // both sources.
    const QString vocals = writeDoc(QStringLiteral("t1_vocals.wav"), test::sineWav(0.5, 220));
    const QString bass = writeDoc(QStringLiteral("t1_bass.wav"), test::sineWav(0.5, 110));
    writeDoc(QStringLiteral("cached_original_mix.dat"), test::sineWav(0.5, 330));
    s.currentTaskId = QStringLiteral("t1");
    s.hasSession = true;
    s.projectName = QStringLiteral("Tonvik_Session");
    s.originalFileName = QStringLiteral("take.one.wav");
    s.originalFilePath = QStringLiteral("/music/take.one.wav");
    s.originalMixLocalPath = doc(QStringLiteral("cached_original_mix.dat"));
    s.isOriginalMixAvailable = true;
    s.songDuration = 48.0;
    for (const char* k : {"vocals", "bass", "piano"}) {
      s.generatedStems.insert(k);
      s.targetStemsSelection.insert(k);
    }
    s.stemFilePaths.insertOrAssign("vocals", vocals);
    s.stemFilePaths.insertOrAssign("bass", bass);
    s.stemAudioBuffers.insertOrAssign("piano", test::sineWav(0.5, 440));
    // The first vocals note carries a contour, which the archive test relies on when it expects
    // isXrayMode after loading. The second is muted and has none.
    s.allStemsNotes.insertOrAssign(
        "vocals", Json::parse(R"([{"start_time":1.0,"end_time":2.5,"actual_midi":60.2,"contour":[1.0,-3.5,2.0]},
                                   {"start_time":3.0,"end_time":4.0,"actual_midi":62.0,"isMuted":true}])"));
    s.allStemsNotes.insertOrAssign("bass", Json::parse(R"([{"start_time":0.5,"end_time":1.0,"actual_midi":40.0}])"));
    s.allStemsContinuousXray.insertOrAssign("vocals", Json::parse("[[1.0,60.1],[1.01,60.2]]"));
    s.selectedStem = QStringLiteral("vocals");
    s.getChannelState("vocals").volume = 0.7;
    s.getChannelState("vocals").plugin2 = QStringLiteral("Compressor");
    s.getChannelState("vocals").rmsEnvelope = {0.1, 0.25, 0.5};
    s.getChannelState("bass").pan = -0.4;
    // The last marker sits 0.05 s before the end of the song: 48.0 - 0.05 = 47.95, the value
    // expected later for loopEnd.
    s.markers = {Marker{"mk_start", 0.0, "Start"}, Marker{"mk_1", 12.5, "Chorus"}, Marker{"mk_end", 47.95, "End"}};
    s.isDualContourActive = true;
    s.dualContour1 = Json::parse("[[0.0,60.0]]");
    s.dualContour2 = Json::parse("[[0.0,61.0]]");
    s.identicalRegions = Json::parse(R"([{"start":1.0,"end":2.0}])");
    s.dualLabel1 = QStringLiteral("Take A");
    s.dualLabel2 = QStringLiteral("Take B");
    // Two edits and one undo fill all four stacks.
    s.registerUndoSnapshot();
    s.allStemsNotes.edit("vocals")->at(0)["cents_shift"] = 12;
    s.allStemsContinuousXray.edit("vocals")->push_back(Json::array({1.02, 60.3}));
    // This snapshot falls between the two edits, so it knows the cents_shift but not the
    // semitone_shift. Undoing afterwards takes back the second edit and leaves an entry on the
    // redo side, without which the redo stacks would be compared empty.
    s.registerUndoSnapshot();
    s.allStemsNotes.edit("vocals")->at(1)["semitone_shift"] = -1;
    s.undo();
  }

  // The project's data as text, one string for each area. The defaulted comparison checks them
  // member by member, and GoogleTest finds PrintTo through the argument's type, so a mismatch
  // prints readable JSON in place of raw bytes.
  struct Texts {
    std::string notes, contours, mixer, markers, dual, history;
    bool operator==(const Texts&) const = default;
    friend void PrintTo(const Texts& t, std::ostream* os) {
      *os << "notes " << t.notes << "\ncontours " << t.contours << "\nmixer " << t.mixer << "\nmarkers " << t.markers
          << "\ndual " << t.dual << "\nhistory " << t.history;
    }
  };
  static std::string stackText(const std::vector<HistoryEntry>& stack) { return encodeHistoryStack(stack); }
  // The mixer is compared on the channels of `reference`: loading audio
  // creates records of further channels on demand.
  static Texts textsOf(TonvikDAWState& s, TonvikDAWState* reference = nullptr) {
    // Walks the channels of the reference, or of s itself when none is given. A channel that s
    // lacks is entered as null and not skipped, so a lost channel makes the texts differ.
    Json mixer = Json::object();
    for (const auto& [name, cs] : (reference ? reference : &s)->channelStates)
      mixer[toStd(name)] = s.channelStates.contains(name) ? s.channelStates.get(name)->toJson() : Json();
    Json markers = Json::array();
    for (const Marker& m : s.markers) markers.push_back(m.toJson());
    // The list starts with a bool, so Json reads the braces as an array of six values and not as
    // an object.
    const Json dual = {s.isDualContourActive, s.dualContour1,      s.dualContour2,
                       s.identicalRegions,    toStd(s.dualLabel1), toStd(s.dualLabel2)};
    // The four history stacks are joined in a fixed order, so an entry that moved from undo to
    // redo changes the text as well.
    return {s.notesSnapshot().text(),
            s.contourSnapshot().text(),
            mixer.dump(),
            markers.dump(),
            dual.dump(),
            stackText(s.undoStack) + stackText(s.redoStack) + stackText(s.undoStackContinuous) +
                stackText(s.redoStackContinuous)};
  }

  bool run(QCoro::Task<> flow, int timeoutMs = 10000) { return test::runToCompletion(std::move(flow), timeoutMs); }

  // Members are destroyed in reverse order, so this order matters: the scope refers to the
  // platform above it, and the workstation, declared last, goes before the environment, clock and
  // logs it depends on.
  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  // Time stands still unless a test moves it, so an autosave can age by a day without waiting.
  ManualClock clock{1700000000000};
  // Collects messages for the whole test, whichever workstation wrote them; unlike the notices, it
  // is not renewed by makeState().
  QStringList logs;
  test::ScriptedProjectDialogs* dialogs = nullptr;
  std::unique_ptr<QSignalSpy> notices;
  std::unique_ptr<TonvikDAWState> state;
};

// ---- Autosave

TEST_F(PersistenceTest, EditsInQuickSuccessionWriteOneAutosaveWithTheKeysInOrder) {
  state->triggerAutoSave();  // no service session yet: nothing is scheduled
  // The condition is never true, so this simply lets 120 ms pass, three times the debounce. A save
  // that had been scheduled by mistake would have written its file by then.
  test::waitUntil([] { return false; }, 120);
  EXPECT_FALSE(QFile::exists(autosavePath()));

  fillProject(*state);  // its edits trigger autosaves too
  // The triggers are 10 ms apart, less than the 40 ms debounce, so each finds the previous one
  // still pending and they can merge into one write.
  for (int i = 0; i < 3; ++i) {
    state->triggerAutoSave();
    test::waitUntil([] { return false; }, 10);
  }
  ASSERT_TRUE(test::waitUntil([&] { return logCount("Auto-saved to disk silently.") > 0; }));
  // Waits past another debounce after the first write, so that a second save from a leftover
  // trigger would show up in the count below.
  test::waitUntil([] { return false; }, 150);
  EXPECT_EQ(logCount("Auto-saved to disk silently."), 1);

  const Json saved = Json::parse(readFile(autosavePath()).toStdString());
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so the check depends on Json keeping keys in the order
  // of the file. A key added to the autosave has to be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "task_id", "job_id", "project_name", "original_file",
                                            "original_mix_local_path", "song_duration", "mixer_state",
                                            "target_stems_selection", "generated_stems", "all_stems_notes",
                                            "all_stems_continuous_xray", "active_editable_stem", "cached_stem_paths",
                                            "zoom_x", "zoom_y", "markers"}));
  EXPECT_EQ(saved["all_stems_notes"].dump(), state->notesSnapshot().text());
  EXPECT_EQ(saved["cached_stem_paths"]["vocals"], toStd(doc("t1_vocals.wav")));
  // Without a job the key is still written, with null as its value, in place of being left out.
  EXPECT_TRUE(saved["job_id"].is_null());
}

TEST_F(PersistenceTest, AWriteThatFailsHalfWayLeavesThePreviousAutosave) {
  fillProject(*state);
  ASSERT_TRUE(run(state->persistence().performAutoSave()));
  const QByteArray before = readFile(autosavePath());
  // A missing file would read as empty and make the later comparison meaningless; it would also
  // leave nothing to halve for the budget.
  ASSERT_GT(before.size(), 100);

  // The new name is seven characters shorter than the old one, so the second autosave is nearly as
  // long as the first and runs out of space about half way through.
  state->persistence().setFileWriter(failingAfter(before.size() / 2));
  state->projectName = QStringLiteral("Changed");
  // The flow still runs to its end: a failed autosave shows up as a log line and does not break
  // off the caller.
  ASSERT_TRUE(run(state->persistence().performAutoSave()));
  EXPECT_EQ(readFile(autosavePath()), before);
  EXPECT_EQ(logCount("Auto-save failed silently: "), 1);
  EXPECT_TRUE(logs.filter("Auto-save failed silently: ").first().contains("No space left on device"));
  // The pattern would also catch a leftover temporary file whose name begins like the autosave's,
  // so the failed attempt must have cleaned up after itself.
  EXPECT_EQ(QDir(documentsDirectory()).entryList({"tonvik_autosave*"}, QDir::Files),
            QStringList{"tonvik_autosave.json"});
}

TEST_F(PersistenceTest, AKillBetweenWriteAndRenameLeavesAReadableFile) {
  const QString path = writeDoc(QStringLiteral("tonvik_autosave.json"), R"({"project_name":"old"})");
  // The replacement is valid JSON with a name of 4 << 20 = 4,194,304 letters. Had it taken the old
  // file's place, it would parse without error and be told apart by its project name.
  const QByteArray replacement = QByteArray(R"({"project_name":")") + QByteArray(4 << 20, 'n') + "\"}";
  // A separate process is needed because SIGKILL cannot be caught. The child must not get back
  // into the test runner, so it ends by the signal or else by _exit, which skips the exit handlers
  // copied from the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Everything written and flushed; the process dies before the rename.
    (void)writeFileAtomically(path, [&](QIODevice& device) -> Result<void> {
      device.write(replacement);
      // Pushes Qt's own buffer to the system before the kill. Otherwise the new bytes could be
      // lost with the process and the test would cover a half-written file instead of a complete
      // one awaiting its rename.
      static_cast<QFileDevice&>(device).flush();
      ::kill(::getpid(), SIGKILL);
      return {};
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Ending through _exit would not count as signalled, so this proves that the child died inside
  // the producer, before writeFileAtomically could go on.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // With exceptions turned off, damaged text gives a discarded value, which the next check reports
  // as a plain test failure.
  const Json after = Json::parse(readFile(path).toStdString(), nullptr, false);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["project_name"], "old");
}

// ---- Restore

TEST_F(PersistenceTest, AnAutosaveOlderThan24WholeHoursIsDiscardedWithTheCaches) {
  struct Case {
    std::int64_t ageMs;
    bool restored;
  };
  // The age counts in whole hours: 24 h 59 min is 89,940,000 ms and still counts as 24, so it is
  // restored; 25 h is 90,000,000 ms and is discarded.
  for (const Case& c : {Case{24 * kHourMs + 59 * 60 * 1000, true}, Case{25 * kHourMs, false}}) {
    fillProject(*state);
    ASSERT_TRUE(run(state->persistence().performAutoSave()));
    for (const char* cache : {"imported_vocals.ogg", "drums_rendered.ogg"}) writeDoc(cache, "x");
    // The clock moves after the save, so the timestamp in the file is exactly this much in the
    // past when the next workstation reads it.
    clock.advance(c.ageMs);

    // A second workstation plays the next program start, while the first stays alive so that its
    // notes can be compared. The notices checked below are those of the new one.
    auto fresh = makeState();
    ASSERT_TRUE(run(fresh->persistence().restoreAutoSaveOnStartup()));
    EXPECT_FALSE(fresh->isRestoringSession);
    EXPECT_FALSE(fresh->isProcessing);
    EXPECT_EQ(fresh->hasSession, c.restored) << c.ageMs;
    EXPECT_EQ(QFile::exists(autosavePath()), c.restored);
    for (const char* cache : {"imported_vocals.ogg", "drums_rendered.ogg", "cached_original_mix.dat"})
      EXPECT_EQ(QFile::exists(doc(cache)), c.restored) << cache;
    EXPECT_TRUE(QFile::exists(doc("t1_vocals.wav")));  // a downloaded stem is no cache file of the workstation
    if (c.restored) {
      EXPECT_EQ(fresh->notesSnapshot().text(), state->notesSnapshot().text());
      EXPECT_EQ(fresh->currentTaskId, QStringLiteral("t1"));
      EXPECT_TRUE(noticeTexts().contains("Recovered previous unsaved session."));
    }
    // Puts the time back and starts from an empty workstation, so the second case does not inherit
    // the first one's age, project or history. It also moves the spy off the workstation that goes
    // at the end of this round.
    clock.set(1700000000000);
    state = makeState();
  }
}

TEST_F(PersistenceTest, RestoreReRootsCachedPathsAndReloadsTheMixAndEachStem) {
  writeDoc("t1_vocals.wav", test::sineWav(0.5, 220));
  writeDoc("cached_original_mix.dat", test::sineWav(0.5, 330));
  // Written by hand with keys left out, so defaults are covered too: without project_name the
  // restore uses "Recovered Session". In the braces, a list of pairs such as {{"vocals", nullptr}}
  // becomes an object, while {"vocals", "bass"} becomes an array.
  Json autosave = {
      {"timestamp", toStd(clock.nowLocal().toString(Qt::ISODateWithMs))},
      {"task_id", "t1"},
      {"job_id", nullptr},
      {"original_file", "song.wav"},
      {"original_mix_local_path", toStd(doc("cached_original_mix.dat"))},
      {"generated_stems", {"vocals", "bass"}},
      {"all_stems_notes", {{"vocals", nullptr}}},
      {"active_editable_stem", "vocals"},
      {"cached_stem_paths", {{"vocals", "/an/old/documents/t1_vocals.wav"}, {"bass", "/gone/t1_bass.wav"}}}};
  writeDoc("tonvik_autosave.json", QByteArray::fromStdString(autosave.dump()));
  ASSERT_TRUE(run(state->persistence().restoreAutoSaveOnStartup()));
  // The stored folder is outdated, but a file of the same name lies in the present documents
  // folder, so the path is rebuilt from there. Bass has no such file, and its failure is logged
  // for that stem without stopping the others or the mix.
  EXPECT_EQ(*state->stemFilePaths.get("vocals"), doc("t1_vocals.wav"));
  EXPECT_TRUE(state->stemSources.contains("vocals"));
  EXPECT_FALSE(state->stemSources.contains("bass"));
  EXPECT_FALSE(state->activeLayers.contains("bass"));
  EXPECT_EQ(logCount("Failed to reload audio for bass on startup: "), 1);
  EXPECT_TRUE(state->originalMixHandle.has_value());
  EXPECT_TRUE(state->activeLayers.contains("original"));
  EXPECT_EQ(state->projectName, "Recovered Session");
  EXPECT_TRUE(state->allStemsNotes.get("vocals")->is_array());  // null became an empty list
  EXPECT_TRUE(state->statusMessage.isEmpty());
}

TEST_F(PersistenceTest, AnUnreadableAutosaveIsSetAsideAndStartUpGoesOnEmpty) {
  // The first text is cut off in the middle; the second is valid JSON, but a list where an object
  // is needed. Both kinds of damage have to take the same way out.
  for (const char* text : {"{\"task_id\": \"t1\", ", "[1, 2, 3]", ""}) {
    writeDoc("tonvik_autosave.json", text);
    // The log is shared by all rounds, so it is emptied for the count of one to hold in each.
    logs.clear();
    auto fresh = makeState();
    ASSERT_TRUE(run(fresh->persistence().restoreAutoSaveOnStartup()));
    EXPECT_EQ(logCount("Failed to restore autosave: "), 1) << text;
    EXPECT_FALSE(QFile::exists(autosavePath()));
    // The file set aside has a fixed name, and every round expects its own text in it, so a later
    // unreadable autosave replaces the earlier one.
    EXPECT_EQ(readFile(doc("tonvik_autosave.corrupt.json")), QByteArray(text));
    EXPECT_FALSE(fresh->hasSession);
    EXPECT_FALSE(fresh->isRestoringSession);
    EXPECT_FALSE(fresh->isProcessing);
  }
}

// ---- Archives

TEST_F(PersistenceTest, ASavedProjectLoadsIntoAFreshWorkstationUnchanged) {
  fillProject(*state);
  // Guards the comparison below: with empty stacks, a load that dropped the history would pass
  // unnoticed.
  ASSERT_FALSE(state->undoStack.empty());
  ASSERT_FALSE(state->redoStack.empty());
  const Texts before = textsOf(*state);
  // The chosen name ends in .zip on purpose: the archive must appear under .tvp, and the project
  // takes its name from the chosen file.
  dialogs->savePath = doc("exports/My Song.zip");
  QDir().mkpath(doc("exports"));
  ASSERT_TRUE(run(state->persistence().saveTonvikProjectAs()));
  // "Tonvik_Session" gives way to the name of the original recording, of which just the last
  // extension is cut: take.one.wav becomes take.one.
  EXPECT_EQ(dialogs->suggestedNames, QStringList{"take.one.tvp"});
  EXPECT_EQ(noticeTexts(), QStringList{"Project saved successfully."});
  EXPECT_EQ(state->projectName, "My Song");
  EXPECT_TRUE(state->dirtyStems.empty());
  const QString archive = doc("exports/My Song.tvp");
  ASSERT_TRUE(QFile::exists(archive));
  EXPECT_FALSE(QFile::exists(doc("exports/My Song.zip")));
  // Nothing of the save is left beside the archive (its project text is
  // written to a hidden file there first).
  EXPECT_EQ(QDir(doc("exports")).entryList(QDir::Files | QDir::Hidden), QStringList{"My Song.tvp"});

  auto fresh = makeState();
  // Set after makeState(), since the pointer now leads to the new workstation's dialogs.
  dialogs->openPath = archive;
  ASSERT_TRUE(run(fresh->persistence().loadTonvikProject(), 20000));
  EXPECT_EQ(noticeTexts(), QStringList{"Project fully restored from offline archive."});
  // Compares the loaded project with the text taken before the save, over the channels of the
  // first workstation.
  EXPECT_EQ(textsOf(*fresh, state.get()), before);
  EXPECT_EQ(fresh->projectName, "Tonvik_Session");  // the name it had when it was written
  EXPECT_EQ(fresh->songDuration, 48.0);
  EXPECT_EQ(fresh->loopEnd, 47.95);
  for (const char* stem : {"vocals", "bass", "piano"}) EXPECT_TRUE(fresh->stemSources.contains(stem)) << stem;
  // A stem that came from a file keeps its extension in the archive, while piano, which existed
  // just in memory, is stored and unpacked under .ogg.
  EXPECT_EQ(*fresh->stemFilePaths.get("vocals"), doc("imported_vocals.wav"));
  EXPECT_EQ(*fresh->stemFilePaths.get("piano"), doc("imported_piano.ogg"));
  EXPECT_TRUE(fresh->originalMixHandle.has_value());
  EXPECT_TRUE(fresh->isXrayMode);  // the selected stem's first note carries a contour
  // The notes as loaded are stored as the baseline text, so the two have to agree right after
  // loading.
  EXPECT_EQ(*fresh->notesBaselines.get("bass"), toQ(fresh->allStemsNotes.get("bass")->dump()));
  ASSERT_EQ(fresh->channels.size(), 3u);
  EXPECT_EQ(fresh->channels[0].label, "Vocals");
  EXPECT_EQ(fresh->channels[1].label, "BASS");
  EXPECT_FALSE(fresh->isProcessing);
  EXPECT_TRUE(QDir(documentsDirectory()).entryList({"tonvik_unpack_*"}, QDir::Dirs).isEmpty());
}

TEST_F(PersistenceTest, AnArchiveWithoutDurationTakesItFromTheNotes) {
  struct Case {
    const char* json;
    double durationSec;
    bool originalAvailable;
  };
  // Without song_duration the latest end_time over the stems counts: of 42 and 7, 42 is taken. A
  // derived value has a floor of 30 s, so 10 becomes 30, but a stated 12.5 stays as it is. An
  // absent availability flag counts as true.
  const Case cases[] = {
      {R"({"all_stems_notes":{"a":[{"start_time":1,"end_time":42.0}],"b":[{"end_time":7}]}})", 42.0, true},
      {R"({"all_stems_notes":{"a":[{"start_time":1,"end_time":10.0}]},"is_original_mix_available":false})", 30.0,
       false},
      {R"({"song_duration":12.5})", 12.5, true},
  };
  for (const Case& c : cases) {
    const QString path = doc("d.tvp");
    // Builds the smallest loadable archive, with project.json and no audio. An error from the
    // writer is passed on, so the atomic write fails too, and finish() has to come last to
    // complete the archive.
    ASSERT_TRUE(writeFileAtomically(path, [&](QIODevice& device) -> Result<void> {
                  ProjectArchiveWriter w(device);
                  if (auto r = w.addCompressed("project.json", c.json); !r.ok()) return r;
                  return w.finish();
                }).ok());
    auto fresh = makeState();
    ASSERT_TRUE(run(fresh->persistence().loadTonvikProjectFromPath(path)));
    EXPECT_EQ(fresh->songDuration, c.durationSec) << c.json;
    // The loop and the last marker end 0.05 s before the song does, so 42.0 gives 41.95. These
    // values come from a subtraction and are compared with a tolerance, unlike the duration
    // itself.
    EXPECT_DOUBLE_EQ(fresh->loopEnd, c.durationSec - 0.05);
    EXPECT_DOUBLE_EQ(fresh->markers.back().timeSec, c.durationSec - 0.05);
    EXPECT_EQ(fresh->isOriginalMixAvailable, c.originalAvailable);
  }
}

TEST_F(PersistenceTest, AnArchiveCarriesTheProgramsOwnVersionAndOlderVersionsStillLoad) {
  fillProject(*state);
  dialogs->savePath = doc("versioned.tvp");
  ASSERT_TRUE(run(state->persistence().saveTonvikProjectAs()));
  auto reader = ProjectArchiveReader::openFile(doc("versioned.tvp"));
  ASSERT_TRUE(reader.ok()) << reader.error().toStdString();
  const auto* entry = (*reader)->find(ProjectArchiveReader::Kind::projectJson);
  ASSERT_NE(entry, nullptr);
  auto text = (*reader)->readAll(*entry, 64 << 20);
  ASSERT_TRUE(text.ok());
  // Compared with the build's constant and not a literal, so the test needs no change when the
  // version is raised.
  EXPECT_EQ(Json::parse(text->toStdString())["tonvik_version"], TONVIK_APP_VERSION);

  // Neither a lower nor a higher number stops the load: 99.0 has to open just as 0.0.1 does, so
  // the version informs but does not decide.
  for (const char* version : {"1.5.0", "0.0.1", "99.0"}) {
    const QString path = doc("old.tvp");
    const QByteArray json = QByteArray(R"({"tonvik_version":")") + version + R"(","song_duration":12.5})";
    ASSERT_TRUE(writeFileAtomically(path, [&](QIODevice& device) -> Result<void> {
                  ProjectArchiveWriter w(device);
                  if (auto r = w.addCompressed("project.json", json); !r.ok()) return r;
                  return w.finish();
                }).ok());
    auto fresh = makeState();
    ASSERT_TRUE(run(fresh->persistence().loadTonvikProjectFromPath(path))) << version;
    EXPECT_EQ(fresh->songDuration, 12.5) << version;
  }
}

TEST_F(PersistenceTest, AFailingArchiveLeavesTheOpenProjectUntouched) {
  fillProject(*state);
  const Texts before = textsOf(*state);
  // Writes a well-formed archive with the given entries in order and returns its path. The damage
  // thus lies in the contents, and the failure comes from the loader's checks, not from a broken
  // container.
  auto archiveWith = [&](const QString& name, const std::vector<std::pair<QString, QByteArray>>& parts) {
    EXPECT_TRUE(writeFileAtomically(doc(name), [&](QIODevice& device) -> Result<void> {
                  ProjectArchiveWriter w(device);
                  for (const auto& [entry, bytes] : parts)
                    if (auto r = w.addCompressed(entry, bytes); !r.ok()) return r;
                  return w.finish();
                }).ok());
    return doc(name);
  };
  // The notice is compared as a prefix because the JSON parser adds its own wording after
  // "project.json: ".
  struct Case {
    QString path;
    QString notice;
  };
  // An empty object is treated like a missing configuration. The 8 << 20 = 8,388,608 spaces shrink
  // to very little, so that entry is refused for its expansion, not for its JSON. The .mp3 is
  // turned away by its name, with a notice of its own.
  const std::vector<Case> cases = {
      {writeDoc("plain.tvp", "not an archive"), "Failed to read project files: not a readable archive"},
      {archiveWith("nojson.tvp", {{"vocals.ogg", "x"}}), "Invalid project format: missing JSON configuration."},
      {archiveWith("empty.tvp", {{"project.json", "{}"}}), "Invalid project format: missing JSON configuration."},
      {archiveWith("list.tvp", {{"project.json", "[1]"}}),
       "Failed to read project files: project.json is not a JSON object"},
      {archiveWith("broken.tvp", {{"project.json", "{\"a\":"}}), "Failed to read project files: project.json: "},
      {archiveWith("bomb.tvp", {{"project.json", QByteArray(8 << 20, ' ')}}),
       "Failed to read project files: entry project.json expands implausibly"},
      {writeDoc("song.mp3", "x"), "Invalid format: Please select a valid Tonvik (.tvp) project archive."},
  };
  for (const Case& c : cases) {
    // The same workstation goes through all the cases, so the notices are cleared for the check
    // that each failure reports exactly once.
    notices->clear();
    dialogs->openPath = c.path;
    ASSERT_TRUE(run(state->persistence().loadTonvikProject()));
    ASSERT_EQ(noticeTexts().size(), 1) << c.path.toStdString();
    EXPECT_TRUE(noticeTexts().first().startsWith(c.notice)) << noticeTexts().first().toStdString();
    EXPECT_EQ(textsOf(*state), before) << c.path.toStdString();
    EXPECT_EQ(*state->stemFilePaths.get("vocals"), doc("t1_vocals.wav"));
    EXPECT_FALSE(state->isProcessing);
  }
  // Matches the four cases whose notice begins with "Failed to read project files"; the two
  // without a configuration and the wrong extension add no such line.
  EXPECT_EQ(logCount("Failed to unpack .tvp archive: "), 4);
}

TEST_F(PersistenceTest, AFailedSaveKeepsThePreviousArchiveAndSaysWhy) {
  fillProject(*state);
  dialogs->savePath = doc("keep.tvp");
  ASSERT_TRUE(run(state->persistence().saveTonvikProjectAs()));
  const QByteArray before = readFile(doc("keep.tvp"));
  ASSERT_FALSE(before.isEmpty());

  notices->clear();
  // The next save is about as long as the first, so a third of that size fails while the archive
  // is being written over an existing one.
  state->persistence().setFileWriter(failingAfter(before.size() / 3));
  state->projectName = QStringLiteral("Other");
  ASSERT_TRUE(run(state->persistence().saveTonvikProjectAs()));
  ASSERT_EQ(noticeTexts().size(), 1);
  EXPECT_TRUE(noticeTexts().first().startsWith("Save failed: ")) << noticeTexts().first().toStdString();
  EXPECT_EQ(readFile(doc("keep.tvp")), before);
  // A successful save would have renamed the project to "keep"; after a failure the name has to
  // stay.
  EXPECT_EQ(state->projectName, "Other");
  EXPECT_EQ(QDir(documentsDirectory()).entryList({"keep*"}, QDir::Files), QStringList{"keep.tvp"});
  // These temporary files start with a dot, so they are listed just when hidden files are asked
  // for.
  EXPECT_TRUE(QDir(documentsDirectory()).entryList({".project_json_*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(PersistenceTest, AnArchiveTheDesktopOpensIsLoadedAfterTheRestore) {
  fillProject(*state);
  state->projectName = QStringLiteral("opened");
  dialogs->savePath = doc("opened.tvp");
  ASSERT_TRUE(run(state->persistence().saveTonvikProjectAs()));
  // The archive and the autosave hold the same project under different names, so the name at the
  // end tells which of them was loaded last.
  state->projectName = QStringLiteral("autosaved");
  ASSERT_TRUE(run(state->persistence().performAutoSave()));
  state.reset();

  auto fresh = makeState();
  ASSERT_TRUE(platform.deepLinks->projectHandler);
  bool restored = false;
  // The lambda captures nothing on purpose: its object is gone at the end of this statement, while
  // the coroutine may still be suspended. Parameters live in the coroutine's frame, and the
  // references lead to locals of the test that last longer.
  launchDetached([](TonvikDAWState& s, bool& done) -> QCoro::Task<> {
    co_await s.persistence().restoreAutoSaveOnStartup();
    done = true;
  }(*fresh, restored));
  // Called without waiting for the restore. The load must queue behind it, otherwise the autosave
  // would overwrite the project the user asked for.
  platform.deepLinks->projectHandler(doc("opened.tvp"));
  ASSERT_TRUE(test::waitUntil([&] { return noticeTexts().contains("Project fully restored from offline archive."); }));
  EXPECT_TRUE(restored);
  EXPECT_EQ(noticeTexts().first(), "Recovered previous unsaved session.");
  EXPECT_EQ(fresh->projectName, "opened");
  EXPECT_TRUE(fresh->stemSources.contains("vocals"));

  // A workstation that goes after its successor leaves the successor's handler.
  auto next = makeState();
  fresh.reset();
  EXPECT_TRUE(platform.deepLinks->projectHandler);
}

// ---- Life cycle

TEST_F(PersistenceTest, LeavingTheForegroundPausesAndReturningReclaimsTheSession) {
  fillProject(*state);
  state->isPlaying = true;
  state->didChangeAppLifecycleState(Qt::ApplicationInactive);
  EXPECT_FALSE(state->isPlaying);
  EXPECT_EQ(logCount("App backgrounded. Suspending hardware audio to prevent deadlocks."), 1);
  // The count is taken while in the background, so the one further call expected can be put down
  // to the return. It is awaited because it may come after the state change has returned.
  const int before = platform.audioSession->calls;
  state->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_TRUE(test::waitUntil([&] { return platform.audioSession->calls == before + 1; }));
  EXPECT_EQ(logCount("App resumed. Reclaiming OS audio session..."), 1);
}

TEST_F(PersistenceTest, TheSaveButtonSavesThroughTheInstalledDialogsAndRestsWhileBusy) {
  fillProject(*state);
  // Both buttons are children of the page, which frees them. As a local, it goes before TearDown
  // destroys the workstation that the buttons refer to.
  QWidget page;
  QPushButton* save = makeSaveProjectButton(*state, &page);
  QPushButton* load = makeLoadProjectButton(*state, &page);
  EXPECT_EQ(save->text(), "Save Project");
  EXPECT_EQ(load->text(), "Load Project");
  EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));
  dialogs->savePath = doc("button.tvp");
  save->click();
  // The click merely starts the save, so the file turns up later, while the event loop runs.
  ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(doc("button.tvp")); }));

  // The flag is set inside update(), and the buttons follow a little later, hence the wait before
  // the second one is checked.
  state->update([&] { state->isProcessing = true; });
  ASSERT_TRUE(test::waitUntil([&] { return !save->isEnabled(); }));
  EXPECT_FALSE(load->isEnabled());
}

// What one of the project dialogs answers, once it is closed.
QCoro::Task<> chooseInto(ProjectDialogs& dialogs, bool save, std::optional<std::optional<QString>>* chosen) {
  if (save)
    *chosen = co_await dialogs.chooseSavePath(QStringLiteral("Song.tvp"));
  else
    *chosen = co_await dialogs.chooseProjectToOpen();
}

// The project dialogs open in the user's documents folder, then where a file
// was last chosen (this run or an earlier one: the preferences keep it), never
// in the folder the program was started from.
TEST(ProjectFileDialogs, OpenInTheDocumentsFolderThenWhereAFileWasLastChosen) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // The environment belongs to the whole process, so the old values are kept and put back at the
  // end for the tests that follow.
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", home.path().toUtf8());
  // With no user-dirs.dirs in this empty config folder, Qt falls back to Documents under HOME,
  // which makes the expected folder predictable and keeps the real user's settings out.
  qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
  const QString documents = home.filePath(QStringLiteral("Documents"));
  const QString songs = home.filePath(QStringLiteral("music/songs"));
  QDir().mkpath(documents);
  QDir().mkpath(songs);
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  QWidget parent;
  parent.show();
  auto dialogs = makeQtProjectDialogs(&parent);

  // Opens the dialog, checks where, and chooses `file` in it.
  auto choose = [&](bool save, const QString& expectedFolder, const QString& file) {
    // The outer optional tells whether the dialog has answered, the inner one whether a path was
    // chosen or the dialog cancelled. The wait below looks at the outer one, so a cancelled dialog
    // would end it too.
    std::optional<std::optional<QString>> chosen;
    // Runs the coroutine up to the point where the dialog is open and waiting, so the lookup by
    // object name can follow directly. The coroutine writes through a pointer to this frame, which
    // is why the lambda waits for the answer before it returns.
    launchDetached(chooseInto(*dialogs, save, &chosen));
    auto* dialog = parent.findChild<QFileDialog*>(save ? "saveProjectDialog" : "loadProjectDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(expectedFolder).absolutePath());
    dialog->selectFile(file);
    static_cast<QDialog*>(dialog)->accept();  // the file dialog keeps its own accept() protected
    ASSERT_TRUE(test::waitUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, file);
  };
  const QString saved = QDir(songs).filePath(QStringLiteral("Song.tvp"));
  choose(true, documents, saved);
  QFile(saved).open(QIODevice::WriteOnly);  // the load dialog wants an existing file
  // The load dialog starts where the save dialog ended: both share one remembered folder.
  choose(false, songs, saved);
  EXPECT_EQ(platform.preferences->getString(QString::fromLatin1(platform::kLastDialogFolderKey)), songs);

  // A remembered folder that has gone falls back to the documents folder.
  QDir(songs).removeRecursively();
  const QString elsewhere = QDir(documents).filePath(QStringLiteral("Other.tvp"));
  choose(true, documents, elsewhere);

  qputenv("HOME", oldHome);
  // qgetenv gives an empty array for a variable that was not set, so in that case it is removed
  // again and not left behind as an empty one.
  if (oldConfig.isEmpty())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST(ProjectNames, SuggestionsAndChosenPaths) {
  EXPECT_EQ(ProjectPersistence::suggestedProjectName("Tonvik_Session", "take.one.wav"), "take.one");
  EXPECT_EQ(ProjectPersistence::suggestedProjectName("", "noext"), "noext");
  // "Unknown File" does not count as a recording's name, so the project name remains, default or
  // not. A name the user gave, such as "Mine" below, wins over the file's.
  EXPECT_EQ(ProjectPersistence::suggestedProjectName("Tonvik_Session", "Unknown File"), "Tonvik_Session");
  EXPECT_EQ(ProjectPersistence::suggestedProjectName("Mine", "take.wav"), "Mine");
  // Any extension shown here ends up as .tvp: .zip is replaced, a bare name gets it added, and an
  // existing .tvp is not doubled.
  EXPECT_EQ(ProjectPersistence::archivePathFor("/a/b.zip"), "/a/b.tvp");
  EXPECT_EQ(ProjectPersistence::archivePathFor("/a/b"), "/a/b.tvp");
  EXPECT_EQ(ProjectPersistence::archivePathFor("/a/b.tvp"), "/a/b.tvp");
}

}  // namespace
