// Which capture device the microphone opens, against a PulseAudio server of
// the test's own: null sinks whose monitors are the only sources, one of them
// fed a 440 Hz tone; and a machine without any capture device.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "EngineTestSupport.h"
#include "tonvik/engine/MicrophoneCapture.h"

namespace tonvik::engine::testing {
namespace {

// Checks the choice as a plain function of the default name and the device list, with no server or
// device involved. The second case matters most: a default missing from the list still wins over
// the listed device.
TEST(CaptureDeviceChoiceTest, TheSystemDefaultFirstThenTheFirstListedThenNone) {
    using Names = std::vector<std::string>;
    struct Case {
        std::optional<std::string> systemDefault;
        Names devices;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Headset", {"Webcam", "Headset"}, "Headset"},
        {"Monitor of Speakers", {"Webcam"}, "Monitor of Speakers"},  // a default need not be listed
        {std::nullopt, {"Webcam", "Headset"}, "Webcam"},
        {"", {"Webcam"}, "Webcam"},
        {std::nullopt, {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseCaptureDevice(c.systemDefault, c.devices), c.expected) << c.systemDefault.value_or("(none)");
}

// Looks for the name in each colon-separated directory of PATH and stops at the first one where it
// may be executed. An unset PATH yields no directories and so false.
bool executableOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// A PulseAudio server running the given script lines, reachable only through
// its own socket; the process's clients find it through PULSE_SERVER.
class PulseServer {
public:
    // Writes the script, starts the server as a child process and points PULSE_SERVER at it only
    // once its socket accepts connections. Failures are not thrown; they show as ready() being
    // false.
    explicit PulseServer(const std::vector<std::string>& script) {
        socket_ = (dir_.path / "native").string();
        const auto scriptPath = dir_.path / "tonvik.pa";
        std::ofstream out(scriptPath);
        out << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n";
        for (const std::string& line : script) out << line << '\n';
        // The text must be on disk before the fork, because the server reads the script by path
        // and would miss anything still in the stream's buffer.
        out.close();

        // The server gets an environment of its own, with home and runtime directories inside the
        // temporary one, which keeps it apart from the user's PulseAudio settings and any running
        // instance.
        const std::string home = "HOME=" + dir_.path.string();
        const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path.string();
        std::vector<std::string> env = {home, runtime, "PATH=" + std::string(std::getenv("PATH"))};
        // These pointers refer into the strings of env, so env must not change from here on. Both
        // arrays are built before the fork, leaving the child nothing to allocate, and end in the
        // null that exec requires.
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The default script is skipped and only ours runs. Staying in the foreground keeps the
        // server under the forked pid, so the destructor's signal and wait reach it, and the
        // negative idle time stops it from exiting while no client is connected.
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         scriptPath.string(),
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--log-target=stderr",
                                         "--log-level=error"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
            ::execvpe("pulseaudio", argv.data(), envp.data());
            ::_exit(127);
        }
        // The pid is tested first because a failed fork leaves -1, which waitpid would take to
        // mean any child.
        if (pid_ > 0 && waitUntilListening()) server_.emplace("PULSE_SERVER", ("unix:" + socket_).c_str());
    }

    // Takes PULSE_SERVER back first, then ends the server and waits for it so that no zombie
    // remains. The temporary directory is a member and therefore outlives the server.
    ~PulseServer() {
        server_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool ready() const { return server_.has_value(); }

private:
    // Tries to connect up to 200 times, 50 ms apart, so about 10 s at most. Each round first
    // checks whether the child has exited, for instance with 127 after a failed exec, which ends
    // the wait early.
    bool waitUntilListening() {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped, so its number may be reused; -1 keeps the destructor
                // from signalling it.
                pid_ = -1;  // it gave up
                return false;
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    std::optional<ScopedEnv> server_;
};

class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests need no check of
        // their own.
        if (!executableOnPath("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed (scripts/deps/base.txt)";
    }

    // Starts a server with `script`, captures about half a second and answers
    // the start's result; the samples land in `samples`.
    Result<void> capture(const std::vector<std::string>& script) {
        pulse_ = std::make_unique<PulseServer>(script);
        if (!pulse_->ready()) return Error{"the test's PulseAudio server did not start"};
        auto result = microphone_.start(
            [this](std::span<const std::uint8_t> pcm) {
                std::lock_guard lock(mutex_);
                // Joins byte pairs with the low byte first: 0x34, 0x12 gives 0x1234, and 0xFF,
                // 0xFF gives 65535, which becomes -1 as a signed sample. Testing i + 1 leaves out
                // an odd last byte and copes with an empty chunk.
                for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
                    samples_.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
            },
            CaptureConfig{kRate, 1024});
        if (!result.ok()) return result;
        // Read while capture is running, because the name is empty after stop().
        deviceName_ = microphone_.deviceName();
        // Waits for half a second of samples but sleeps no more than 400 * 10 ms = 4 s. Running
        // out of time is not reported as an error, so the number of samples is for the test to
        // check.
        for (int i = 0; i < 400 && collected() < kRate / 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The callback uses the mutex and the sample vector, which are declared after the
        // microphone and so destroyed before it; capture has to end here, not in the fixture's
        // teardown.
        microphone_.stop();
        return result;
    }

    std::size_t collected() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }

    // The tone's frequency from the zero crossings of the second half (the
    // first may hold the stream's start-up silence).
    double frequencyHz() {
        // A sine changes sign twice per period, hence the division by two: 220 crossings in a
        // quarter of a second give 220 / 2 / 0.25 = 440 Hz. One crossing more or less shifts that
        // by 2 Hz, well inside the tests' tolerance of 15.
        std::lock_guard lock(mutex_);
        const std::size_t from = samples_.size() / 2;
        int crossings = 0;
        for (std::size_t i = from + 1; i < samples_.size(); ++i)
            if ((samples_[i - 1] < 0) != (samples_[i] < 0)) ++crossings;
        const double seconds = static_cast<double>(samples_.size() - from) / kRate;
        return crossings / 2.0 / seconds;
    }

    ScopedEnv driver_{"SDL_AUDIODRIVER", "pulseaudio"};
    std::unique_ptr<PulseServer> pulse_;
    MicrophoneCapture microphone_;
    std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::string deviceName_;
};

// The null sink's monitor is the only source, and the sine is played into that sink, so hearing
// 440 Hz proves that the monitor itself was recorded.
TEST_F(PulseCaptureTest, HearsTheDefaultSourceEvenWhenItIsAnOutputsMonitor) {
    auto result =
        capture({"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                 "load-module module-sine sink=speakers frequency=440"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(deviceName_, "Monitor of Speakers");
    ASSERT_GE(collected(), static_cast<std::size_t>(kRate / 2));
    EXPECT_NEAR(frequencyHz(), 440.0, 15.0);
    EXPECT_TRUE(microphone_.deviceName().empty()) << "no device once stopped";
}

// Only the second sink carries the tone, so the frequency confirms what the device name claims:
// opening the first listed source would record silence. The default is set last, after the sink
// that provides it exists.
TEST_F(PulseCaptureTest, TheSystemDefaultWinsOverTheFirstListedSource) {
    auto result = capture({"load-module module-null-sink sink_name=first sink_properties=device.description=First",
                           "load-module module-null-sink sink_name=second sink_properties=device.description=Second",
                           "load-module module-sine sink=second frequency=440", "set-default-source second.monitor"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(deviceName_, "Monitor of Second");
    EXPECT_NEAR(frequencyHz(), 440.0, 15.0);
}

// A PulseAudio server without any sink or source crashes SDL 2.26 as it
// starts, so the machine without any capture device is ALSA without cards.
TEST(MicrophoneTest, WithoutAnyCaptureDeviceTheErrorSaysSoPlainly) {
    TempDir dir;
    const std::string emptyConfig = (dir.path / "asound.conf").string();
    // Creates an empty file. With ALSA_CONFIG_PATH pointing at it, ALSA has no device definitions
    // to offer, whatever hardware the machine has.
    std::ofstream(emptyConfig).close();
    ScopedEnv driver("SDL_AUDIODRIVER", "alsa");
    ScopedEnv alsa("ALSA_CONFIG_PATH", emptyConfig.c_str());
    MicrophoneCapture microphone;
    auto result = microphone.start([](std::span<const std::uint8_t>) {});
    ASSERT_FALSE(result.ok());
    // Compares with the exact constant, since a merely non-empty text could be any driver message.
    EXPECT_EQ(result.error(), kNoCaptureDevice);
    EXPECT_FALSE(microphone.isRunning());
    EXPECT_TRUE(microphone.deviceName().empty());
}

}  // namespace
}  // namespace tonvik::engine::testing
