/*
 * Turns control calls into commands for a mixer that a backend drives as its render target. Load
 * calls enter a source in a table under an id and a name; play ties such a source to a free mixer
 * slot and gives out a handle, and later voice calls find the slot again from that handle. Control
 * state sits in Impl behind one mutex, while atomics kept per slot in the mixer tell which voices
 * are live. Starting goes mixer, worker, backend; shutdown stops the backend first, then the
 * worker, before it destroys any of them.
 */
#include "tonvik/engine/Engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "Decoder.h"
#include "Mixer.h"
#include "Worker.h"
#include "tonvik/engine/AudioBackend.h"
#include "tonvik/engine/Log.h"
#include "tonvik/engine/Realtime.h"

namespace tonvik::engine {

using detail::ChainOrder;
using detail::Command;

namespace {

// Enforces one engine per process. init claims it with an exchange, so of two engines starting at
// once just one wins; a failed start and shutdown give it back.
std::atomic<bool> gEngineRunning{false};

constexpr int kStreamChunkFrames = 4096;
// Upper gain limit shared by play and submit, so a volume gets the same limit at the start of a
// voice as later on.
constexpr float kMaxVoiceVolume = 4.0f;
// Back-off of a control call waiting for room in the command queue: short
// enough to catch the next audio block, doubling up to a device period.
constexpr std::chrono::microseconds kFirstQueuePause{20};
constexpr std::chrono::microseconds kLongestQueuePause{1000};
constexpr int kMaxCommandQueueCapacity = 1 << 20;
constexpr std::chrono::milliseconds kDeviceQueueTimeout{2000};

// The control side's record of a source. chain and params are the template that play copies into
// each new voice; params holds values for every filter kind, active or not, so a value set before
// activation is kept.
struct SourceRecord {
    std::shared_ptr<const detail::SourceData> data;
    ChainOrder chain;
    std::array<FilterParams, kFilterKindCount> params{};
};

// The array index is the numeric value of FilterKind, so the enumerators must stay contiguous from
// 0 up to kFilterKindCount - 1.
std::array<FilterParams, kFilterKindCount> defaultParamSet() {
    std::array<FilterParams, kFilterKindCount> params{};
    for (int k = 0; k < kFilterKindCount; ++k)
        params[static_cast<std::size_t>(k)] = defaultFilterParams(static_cast<FilterKind>(k));
    return params;
}

// Stream formatting keeps log texts short: 0.5 prints as "0.5", where std::to_string would give
// "0.500000".
std::string numberText(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Judges a value without storing it; the setters store or queue it only on Applied. Applied also
// means the parameter number is a known one, which is what lets those setters index the parameter
// arrays with no bounds check of their own.
ParamStatus checkParam(FilterKind kind, int param, float value) {
    const auto range = filterParamRange(kind, param);
    if (!range) {
        log(LogLevel::Warning,
            "Ignoring unknown " + std::string(filterKindName(kind)) + " parameter " + std::to_string(param));
        return ParamStatus::UnknownParameter;
    }
    // Both ends of the range are allowed: a compressor ratio of 10 passes and 12 is refused. NaN
    // compares false with both limits, so without the isfinite test it would get through.
    if (!std::isfinite(value) || value < range->min || value > range->max) {
        log(LogLevel::Warning, "Ignoring " + std::string(filterKindName(kind)) + " parameter " + std::to_string(param) +
                                   " = " + numberText(value) + ": outside " + numberText(range->min) + ".." +
                                   numberText(range->max) + ", the previous value stays");
        return ParamStatus::OutOfRange;
    }
    return ParamStatus::Applied;
}

}  // namespace

// --- CommandBatch ----------------------------------------------------------

void CommandBatch::setPause(VoiceHandle handle, bool paused) {
    // The entry has one double for every kind of operation, so the flag travels as 1.0 or 0.0 and
    // submit turns it back by comparing with 0.
    ops_.push_back({Op::Pause, handle, paused ? 1.0 : 0.0});
}
void CommandBatch::stop(VoiceHandle handle) { ops_.push_back({Op::Stop, handle, 0.0}); }
void CommandBatch::seek(VoiceHandle handle, double positionMs) { ops_.push_back({Op::Seek, handle, positionMs}); }
void CommandBatch::setVolume(VoiceHandle handle, float volume) { ops_.push_back({Op::Volume, handle, volume}); }
void CommandBatch::setPan(VoiceHandle handle, float pan) { ops_.push_back({Op::Pan, handle, pan}); }

// --- Engine ------------------------------------------------------------------

struct Engine::Impl {
    // Left as it is by shutdown, so sampleRate() and sourceInfo() can still read it when no mixer
    // exists.
    EngineConfig config;
    std::unique_ptr<AudioBackend> backend;
    // Non-owning pointer to the object in backend, set just for the offline kind, because
    // render(out, frames) is not part of AudioBackend. It must be cleared whenever backend is
    // reset. push also reads it to choose the default timeout.
    OfflineBackend* offline = nullptr;
    std::unique_ptr<detail::Mixer> mixer;
    std::unique_ptr<detail::Worker> worker;
    // Atomic because isInitialised, renderOffline and waitForStreams read it without taking the
    // mutex.
    std::atomic<bool> initialised{false};

    mutable rt::CountedMutex mutex;  // serialises every control-side call
    std::map<std::uint64_t, SourceRecord> sources;
    std::unordered_map<std::string, std::uint64_t> names;
    // Ids start at 1, so a default SourceId, whose value is 0, matches no source. Neither this
    // counter nor nextHandle is reset by shutdown, so ids and handles from before a restart do not
    // match new ones.
    std::uint64_t nextSourceId = 1;
    VoiceHandle nextHandle = 1;
    // Source of the voice last started in each slot, indexed by slot. Stopping a voice does not
    // clear its entry, so an entry counts only while that slot's handle is not kNoVoice; readers
    // test the handle first.
    std::vector<SourceId> slotSource;
    // The global chain, parameters and volume are the control side's own copies. The getters
    // answer from them and never ask the mixer, so they can be ahead of what is being heard.
    ChainOrder globalChain;
    std::array<FilterParams, kFilterKindCount> globalParams = defaultParamSet();
    float globalVolume = 1.0f;

    // Slot of a live voice, or -1.
    int slotOf(VoiceHandle handle) const {
        // The kNoVoice test is needed because empty slots hold that same value and would otherwise
        // match. The mixer test covers calls made before init or after shutdown.
        if (handle == kNoVoice || !mixer) return -1;
        for (int slot = 0; slot < mixer->maxVoices(); ++slot) {
            const auto& shared = mixer->shared(slot);
            // This acquire pairs with the release store of the handle in play: whoever sees the
            // new handle also sees ended and positionFrames as reset for the new voice, not as the
            // slot's former voice left them.
            if (shared.handle.load(std::memory_order_acquire) == handle) {
                return shared.ended.load(std::memory_order_acquire) ? -1 : slot;
            }
        }
        return -1;
    }

    // Queues the commands as one group, waiting on the calling thread while
    // the queue is full. Holding the control lock meanwhile keeps later calls
    // behind this one, so commands still reach the mixer in call order.
    bool push(std::span<const Command> commands) {
        if (mixer->push(commands)) return true;
        // A group is queued whole or not at all, so one larger than the queue could never fit and
        // waiting would be pointless.
        if (commands.size() > mixer->commandCapacity()) {
            log(LogLevel::Error, "A command batch larger than the audio command queue was dropped");
            return false;
        }
        // With a zero timeout the deadline has already been reached when the loop starts, so the
        // push is tried once more and then given up without sleeping.
        const auto timeout =
            config.commandQueueTimeout.value_or(offline ? std::chrono::milliseconds(0) : kDeviceQueueTimeout);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto pause = kFirstQueuePause;
        while (!mixer->push(commands)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                log(LogLevel::Error, "The audio command queue stayed full; a voice command was dropped");
                return false;
            }
            std::this_thread::sleep_for(pause);
            // The pauses run 20, 40, 80, 160, 320 and 640 microseconds; the next doubling would be
            // 1280 and is cut to 1000, where it stays until the push succeeds or the deadline
            // passes.
            pause = std::min(pause * 2, kLongestQueuePause);
        }
        return true;
    }

    bool pushOne(const Command& command) { return push(std::span<const Command>(&command, 1)); }

    // Fills in the fields that voice commands share and leaves the payload to the caller. The
    // handle goes along with the slot because a slot serves one voice after another, and only the
    // handle says which of them is meant.
    Command voiceCommand(Command::Type type, int slot, VoiceHandle handle) const {
        Command command;
        command.type = type;
        command.slot = slot;
        command.handle = handle;
        return command;
    }

    // The handle is cleared before the command is queued, so the voice counts as gone for control
    // calls at once. busy is left alone, so play cannot hand out the slot again merely because the
    // stop was requested.
    void stopSlot(int slot, VoiceHandle handle) {
        mixer->shared(slot).handle.store(kNoVoice, std::memory_order_release);
        pushOne(voiceCommand(Command::Type::Stop, slot, handle));
    }

    // Needs the control lock and a live mixer. An unknown id does nothing. Voices are stopped
    // while the record still exists, so no slot with a valid handle is left pointing at a source
    // that has been removed.
    void disposeLocked(std::uint64_t id) {
        auto it = sources.find(id);
        if (it == sources.end()) return;
        for (int slot = 0; slot < mixer->maxVoices(); ++slot) {
            const VoiceHandle handle = mixer->shared(slot).handle.load(std::memory_order_acquire);
            if (handle != kNoVoice && slotSource[static_cast<std::size_t>(slot)].value == id) stopSlot(slot, handle);
        }
        // The name is read from the record, so this has to come before the record is erased.
        names.erase(it->second.data->name);
        sources.erase(it);
    }

    // Needs the control lock. The name is looked up again here because decoding ran without the
    // lock. If two threads load the same new name with ReuseExisting, both decode, the second one
    // gets the first one's id, and its own data is dropped.
    SourceId insertLocked(std::shared_ptr<const detail::SourceData> data, LoadMode mode) {
        if (auto existing = names.find(data->name); existing != names.end()) {
            if (mode == LoadMode::ReuseExisting) return SourceId{existing->second};  // another load won the race
            // Also removes the name entry, which is then made afresh for the new id. Handles and
            // ids of the replaced source do not carry over.
            disposeLocked(existing->second);
        }
        const std::uint64_t id = nextSourceId++;
        names[data->name] = id;
        // The data pointer is moved away here, so the name must have been used as the key above
        // before this runs. A replacement starts with an empty chain and default parameters,
        // whatever the old source had set.
        sources[id] = SourceRecord{std::move(data), ChainOrder{}, defaultParamSet()};
        return SourceId{id};
    }

    // Under the lock: the held source for a reusable name, if any.
    std::optional<SourceId> reusable(const std::string& name, LoadMode mode) const {
        if (mode != LoadMode::ReuseExisting) return std::nullopt;
        if (auto it = names.find(name); it != names.end()) return SourceId{it->second};
        return std::nullopt;
    }

    // Sends the complete chain rather than the single change, one command per voice. Each is
    // pushed separately, so the voices of a source may switch over in different audio blocks.
    void propagateChain(std::uint64_t id, const ChainOrder& chain) {
        for (int slot = 0; slot < mixer->maxVoices(); ++slot) {
            const VoiceHandle handle = mixer->shared(slot).handle.load(std::memory_order_acquire);
            if (handle == kNoVoice || slotSource[static_cast<std::size_t>(slot)].value != id) continue;
            Command command = voiceCommand(Command::Type::VoiceChain, slot, handle);
            command.chain = chain;
            pushOne(command);
        }
    }

    void pushGlobalChain() {
        Command command;
        command.type = Command::Type::GlobalChain;
        command.chain = globalChain;
        pushOne(command);
    }
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}

// Must be defined where Impl is complete, since destroying the unique_ptr deletes it. shutdown
// returns early on an engine that was never initialised.
Engine::~Engine() { shutdown(); }

// Checks the whole configuration before it claims the process-wide flag, so a rejected
// configuration leaves nothing to undo. The control lock is held throughout, so other locked calls
// see the engine either fully started or not at all.
Result<void> Engine::init(const EngineConfig& config) {
    std::lock_guard lock(impl_->mutex);
    auto& impl = *impl_;
    if (impl.initialised) return Error{"The audio engine is already initialised"};
    if (config.channels != 2) return Error{"The audio engine mixes in stereo only"};
    if (config.sampleRate < 8000 || config.sampleRate > 192000) return Error{"Unsupported sample rate"};
    if (config.bufferFrames < 16 || config.bufferFrames > 8192) return Error{"Unsupported buffer size"};
    if (config.maxVoices < 1 || config.maxVoices > 4096) return Error{"Unsupported voice count"};
    if (config.commandQueueCapacity < 1 || config.commandQueueCapacity > kMaxCommandQueueCapacity)
        return Error{"Unsupported command queue capacity"};
    if (config.commandQueueTimeout && config.commandQueueTimeout->count() < 0)
        return Error{"Unsupported command queue timeout"};
    // From here on each way out must either finish the start or clear the flag again; otherwise no
    // engine could be initialised in this process any more.
    if (gEngineRunning.exchange(true)) return Error{"Another audio engine is already running in this process"};

    impl.config = config;
    impl.mixer = std::make_unique<detail::Mixer>(config.maxVoices, static_cast<float>(config.sampleRate),
                                                 static_cast<std::size_t>(config.commandQueueCapacity));
    impl.slotSource.assign(static_cast<std::size_t>(config.maxVoices), SourceId{});
    // The worker takes the mixer by reference, so it is created after the mixer and must be
    // destroyed before it.
    impl.worker = std::make_unique<detail::Worker>(*impl.mixer, config.workerPollInterval, kStreamChunkFrames);
    impl.worker->start();

    // The backend starts last because start() may begin calling the mixer's render straight away,
    // so mixer and worker have to be ready by then.
    const StreamFormat format{config.sampleRate, config.channels, config.bufferFrames};
    Result<void> started = success();
    switch (config.backend) {
        case BackendKind::Offline: {
            auto offline = std::make_unique<OfflineBackend>();
            impl.offline = offline.get();
            impl.backend = std::move(offline);
            started = impl.backend->start(format, *impl.mixer);
            break;
        }
        case BackendKind::Null:
            impl.backend = makeNullBackend();
            started = impl.backend->start(format, *impl.mixer);
            break;
        case BackendKind::Sdl:
            impl.backend = makeSdlBackend();
            started = impl.backend->start(format, *impl.mixer);
            break;
        case BackendKind::Automatic:
            impl.backend = makeSdlBackend();
            started = impl.backend->start(format, *impl.mixer);
            // started is overwritten by the second attempt, so init still fails if the null
            // backend cannot start either. Assigning the new backend destroys the SDL one.
            if (!started) {
                log(LogLevel::Info, "No audio output device could be opened (" + started.error() +
                                        "); playing through the silent null output");
                impl.backend = makeNullBackend();
                started = impl.backend->start(format, *impl.mixer);
            }
            break;
    }
    // Undoes the start in an order that keeps references valid: the worker is stopped and
    // destroyed while the mixer still exists, and offline is cleared along with the backend it
    // points into.
    if (!started) {
        impl.worker->stop();
        impl.worker.reset();
        impl.backend.reset();
        impl.offline = nullptr;
        impl.mixer.reset();
        gEngineRunning = false;
        return started;
    }
    impl.initialised = true;
    return success();
}

// The order matters. Clearing initialised turns away new work, stopping the backend ends
// rendering, and stopping the worker ends its use of the mixer. Only then can the remaining voice
// resources be collected and deleted here without another thread touching them.
void Engine::shutdown() {
    std::lock_guard lock(impl_->mutex);
    auto& impl = *impl_;
    if (!impl.initialised) return;
    impl.initialised = false;
    impl.backend->stop();  // no render call runs after this
    impl.worker->stop();
    std::vector<detail::VoiceResources*> leftovers;
    impl.mixer->collectAllAfterStop(leftovers);
    // play gave up ownership of these objects when it queued them, so they are raw pointers and
    // have to be deleted by hand.
    for (auto* res : leftovers) delete res;
    impl.worker.reset();
    impl.sources.clear();
    impl.names.clear();
    impl.backend.reset();
    impl.offline = nullptr;
    impl.mixer.reset();
    // init sends no global settings to the mixer, so the copies go back to their defaults here;
    // otherwise the getters would report values of the previous run after a restart.
    impl.globalChain = ChainOrder{};
    impl.globalParams = defaultParamSet();
    impl.globalVolume = 1.0f;
    gEngineRunning = false;
}

bool Engine::isInitialised() const { return impl_->initialised; }

std::string Engine::backendName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->backend ? std::string(impl_->backend->name()) : std::string();
}

// Gives the EngineConfig default before the first init and the last configured rate after
// shutdown.
int Engine::sampleRate() const { return impl_->config.sampleRate; }

// --- Sources -----------------------------------------------------------------

Result<SourceId> Engine::loadFromBytes(std::string_view name, std::span<const std::byte> bytes, LoadMode mode) {
    const std::string key(name);
    int rate = 0;
    {
        // First of two locked sections. It answers from the held sources when it can and copies
        // the rate, so that decoding needs nothing from the engine's state.
        std::lock_guard lock(impl_->mutex);
        if (!impl_->initialised) return Error{"The audio engine is not initialised"};
        if (auto held = impl_->reusable(key, mode)) return *held;
        rate = impl_->config.sampleRate;
    }
    // Decoding runs outside the lock so that loads proceed in parallel.
    auto decoder = detail::Decoder::openMemory(bytes, rate);
    if (!decoder) return Error{"Could not load \"" + key + "\": " + decoder.error()};
    auto audio = detail::decodeAll(**decoder);
    if (!audio) return Error{"Could not load \"" + key + "\": " + audio.error()};

    auto data = std::make_shared<detail::SourceData>();
    data->name = key;
    data->kind = SourceKind::InMemory;
    // The length is taken before the channel buffers are moved out of audio in the lines below.
    data->frames = audio->frames();
    data->left = std::move(audio->channels[0]);
    data->right = std::move(audio->channels[1]);

    std::lock_guard lock(impl_->mutex);
    // Checked a second time because shutdown may have run during decoding; inserting then would
    // leave a source in an engine that has no mixer.
    if (!impl_->initialised) return Error{"The audio engine is not initialised"};
    return impl_->insertLocked(std::move(data), mode);
}

Result<SourceId> Engine::loadStream(const std::string& path, LoadMode mode) {
    int rate = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->initialised) return Error{"The audio engine is not initialised"};
        if (auto held = impl_->reusable(path, mode)) return *held;
        rate = impl_->config.sampleRate;
    }
    // This decoder serves only for the check and the length estimate and goes away on return. play
    // opens the file anew for each voice, so every voice has a reading position of its own.
    auto decoder = detail::Decoder::openFile(path, rate);
    if (!decoder) return Error{decoder.error()};
    // Decode a little now so that a file with a valid header but broken
    // audio fails here rather than silently at play time.
    std::vector<float> probe(1024 * 2);
    // Reads up to 1024 stereo frames, hence the buffer of 2048 floats. The samples are thrown
    // away; only failure matters.
    if (auto got = (*decoder)->read(probe.data(), 1024); !got) return Error{got.error()};

    auto data = std::make_shared<detail::SourceData>();
    data->name = path;
    data->kind = SourceKind::Streamed;
    data->path = path;
    data->frames = (*decoder)->estimatedFrames();

    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialised) return Error{"The audio engine is not initialised"};
    return impl_->insertLocked(std::move(data), mode);
}

std::optional<SourceId> Engine::findSource(std::string_view name) const {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->names.find(std::string(name)); it != impl_->names.end()) return SourceId{it->second};
    return std::nullopt;
}

std::optional<SourceInfo> Engine::sourceInfo(SourceId source) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sources.find(source.value);
    if (it == impl_->sources.end()) return std::nullopt;
    const auto& data = *it->second.data;
    // Divides frames by the engine rate, so 88200 frames at 44100 Hz are 2.0 seconds. The lower
    // bound of 1 rules out a division by zero.
    return SourceInfo{data.name, data.kind, data.frames,
                      static_cast<double>(data.frames) / std::max(1, impl_->config.sampleRate)};
}

void Engine::dispose(SourceId source) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialised) return;
    impl_->disposeLocked(source.value);
}

void Engine::disposeAll() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialised) return;
    while (!impl_->sources.empty()) impl_->disposeLocked(impl_->sources.begin()->first);
}

std::size_t Engine::sourceCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sources.size();
}

// --- Voices ------------------------------------------------------------------

Result<VoiceHandle> Engine::play(SourceId source, const PlayOptions& options) {
    std::lock_guard lock(impl_->mutex);
    auto& impl = *impl_;
    if (!impl.initialised) return Error{"The audio engine is not initialised"};
    auto it = impl.sources.find(source.value);
    if (it == impl.sources.end()) return Error{"Unknown audio source"};
    const SourceRecord& record = it->second;

    int slot = -1;
    for (int i = 0; i < impl.mixer->maxVoices(); ++i) {
        // Tests busy and not the handle: a stopped voice loses its handle at once, while its slot
        // may still be in use. The lowest free slot wins.
        if (!impl.mixer->shared(i).busy.load(std::memory_order_acquire)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return Error{"All " + std::to_string(impl.mixer->maxVoices()) + " voices are in use"};

    auto res = std::make_unique<detail::VoiceResources>();
    res->source = record.data;
    res->filters = detail::makeFilterSet(static_cast<float>(impl.config.sampleRate));
    // Sets all filter kinds, not just those in the chain, so a filter activated while the voice
    // plays already has the values the source had when the voice started.
    for (int k = 0; k < kFilterKindCount; ++k)
        res->filters[static_cast<std::size_t>(k)]->setParams(record.params[static_cast<std::size_t>(k)]);
    res->chain = record.chain;
    res->slot = slot;
    if (record.data->kind == SourceKind::Streamed) {
        auto decoder = detail::Decoder::openFile(record.data->path, impl.config.sampleRate);
        if (!decoder) return Error{decoder.error()};
        res->stream = std::make_shared<detail::StreamCursor>(std::move(decoder).value(),
                                                             static_cast<std::size_t>(impl.config.streamBufferFrames));
        // The worker learns of the stream before the Play command is queued, so decoding can begin
        // ahead of the first rendered block.
        impl.worker->addStream(res->stream);
    }

    const VoiceHandle handle = impl.nextHandle++;
    auto& shared = impl.mixer->shared(slot);
    shared.busy.store(true, std::memory_order_relaxed);
    shared.ended.store(false, std::memory_order_relaxed);
    shared.positionFrames.store(0, std::memory_order_relaxed);
    // Stored last and with release order, because a visible handle is what makes the voice valid
    // for other calls; the resets above must be visible along with it.
    shared.handle.store(handle, std::memory_order_release);
    impl.slotSource[static_cast<std::size_t>(slot)] = source;

    Command command = impl.voiceCommand(Command::Type::Play, slot, handle);
    command.flag = options.paused;
    // A volume that is not finite becomes 1 and such a pan becomes 0, as a new voice has no
    // earlier value to keep. submit skips such values instead. A volume of 6 is cut to 4.
    command.a = std::isfinite(options.volume) ? std::clamp(options.volume, 0.0f, kMaxVoiceVolume) : 1.0f;
    command.b = std::isfinite(options.pan) ? std::clamp(options.pan, -1.0f, 1.0f) : 0.0f;
    command.resources = res.get();
    if (!impl.pushOne(command)) {
        // Gives the slot back: the handle goes first, so the voice is no longer valid, and busy
        // goes last, which makes the slot available to play again. The resources are still held by
        // res and are freed on return.
        shared.handle.store(kNoVoice, std::memory_order_release);
        shared.ended.store(true, std::memory_order_release);
        shared.busy.store(false, std::memory_order_release);
        return Error{"The audio engine is not accepting commands"};
    }
    res.release();  // owned by the mixer now, freed by the worker
    return handle;
}

// This and the four calls after it go through a batch of one, so checking, limiting and queueing
// are done in one place, submit.
void Engine::setPause(VoiceHandle handle, bool paused) {
    CommandBatch batch;
    batch.setPause(handle, paused);
    submit(std::move(batch));
}

void Engine::stop(VoiceHandle handle) {
    CommandBatch batch;
    batch.stop(handle);
    submit(std::move(batch));
}

void Engine::seek(VoiceHandle handle, double positionMs) {
    CommandBatch batch;
    batch.seek(handle, positionMs);
    submit(std::move(batch));
}

void Engine::setVolume(VoiceHandle handle, float volume) {
    CommandBatch batch;
    batch.setVolume(handle, volume);
    submit(std::move(batch));
}

void Engine::setPan(VoiceHandle handle, float pan) {
    CommandBatch batch;
    batch.setPan(handle, pan);
    submit(std::move(batch));
}

bool Engine::isValidVoiceHandle(VoiceHandle handle) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->slotOf(handle) >= 0;
}

double Engine::playPositionSec(VoiceHandle handle) const {
    std::lock_guard lock(impl_->mutex);
    const int slot = impl_->slotOf(handle);
    if (slot < 0) return 0.0;
    return static_cast<double>(impl_->mixer->shared(slot).positionFrames.load(std::memory_order_relaxed)) /
           impl_->config.sampleRate;
}

// Resolves the handles and builds all commands under one lock, then pushes them as a single group.
// Entries that are stale or not finite are left out without holding back the rest of the batch.
void Engine::submit(CommandBatch&& batch) {
    std::lock_guard lock(impl_->mutex);
    auto& impl = *impl_;
    if (!impl.initialised || batch.empty()) return;
    std::vector<Command> commands;
    commands.reserve(batch.size());
    for (const auto& entry : batch.ops_) {
        const int slot = impl.slotOf(entry.handle);
        if (slot < 0) continue;  // stale handles are ignored
        switch (entry.op) {
            case CommandBatch::Op::Pause: {
                Command command = impl.voiceCommand(Command::Type::Pause, slot, entry.handle);
                command.flag = entry.value != 0.0;
                commands.push_back(command);
                break;
            }
            case CommandBatch::Op::Stop:
                // Takes effect while the batch is still being read: a later entry for the same
                // handle no longer finds a slot. Stop followed by a volume change on one voice
                // therefore queues only the stop.
                impl.mixer->shared(slot).handle.store(kNoVoice, std::memory_order_release);
                commands.push_back(impl.voiceCommand(Command::Type::Stop, slot, entry.handle));
                break;
            case CommandBatch::Op::Seek: {
                // Rounding NaN or infinity to an integer has no defined result, so such a position
                // is dropped before llround sees it.
                if (!std::isfinite(entry.value)) break;
                Command command = impl.voiceCommand(Command::Type::Seek, slot, entry.handle);
                // Milliseconds to frames at the engine rate: 1500 ms at 44100 Hz gives 66150. A
                // position of -500 ms gives -22050, which is raised to 0.
                command.frame = std::max<std::int64_t>(0, std::llround(entry.value * impl.config.sampleRate / 1000.0));
                commands.push_back(command);
                break;
            }
            case CommandBatch::Op::Volume: {
                if (!std::isfinite(entry.value)) break;
                Command command = impl.voiceCommand(Command::Type::Volume, slot, entry.handle);
                command.a = std::clamp(static_cast<float>(entry.value), 0.0f, kMaxVoiceVolume);
                commands.push_back(command);
                break;
            }
            case CommandBatch::Op::Pan: {
                if (!std::isfinite(entry.value)) break;
                Command command = impl.voiceCommand(Command::Type::Pan, slot, entry.handle);
                command.a = std::clamp(static_cast<float>(entry.value), -1.0f, 1.0f);
                commands.push_back(command);
                break;
            }
        }
    }
    if (!commands.empty()) impl.push(commands);
}

// Applies the same test as slotOf, so it counts the voices whose handles are valid. A voice
// started paused counts as well.
int Engine::activeVoiceCount() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->mixer) return 0;
    int count = 0;
    for (int slot = 0; slot < impl_->mixer->maxVoices(); ++slot) {
        const auto& shared = impl_->mixer->shared(slot);
        if (shared.handle.load(std::memory_order_acquire) != kNoVoice && !shared.ended.load(std::memory_order_acquire))
            ++count;
    }
    return count;
}

// --- Filters -------------------------------------------------------------------

Result<void> Engine::activateFilter(SourceId source, FilterKind kind) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sources.find(source.value);
    if (it == impl_->sources.end()) return Error{"Unknown audio source"};
    ChainOrder& chain = it->second.chain;
    // Activating a filter twice succeeds but changes nothing: it keeps its place in the chain and
    // no command is queued. To move it to the end, deactivate it first.
    if (chain.contains(kind)) return success();
    chain.add(kind);
    impl_->propagateChain(source.value, chain);
    return success();
}

Result<void> Engine::deactivateFilter(SourceId source, FilterKind kind) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sources.find(source.value);
    if (it == impl_->sources.end()) return Error{"Unknown audio source"};
    ChainOrder& chain = it->second.chain;
    if (!chain.contains(kind)) return success();
    chain.remove(kind);
    impl_->propagateChain(source.value, chain);
    return success();
}

bool Engine::isFilterActive(SourceId source, FilterKind kind) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sources.find(source.value);
    return it != impl_->sources.end() && it->second.chain.contains(kind);
}

ParamStatus Engine::setFilterParameter(SourceId source, FilterKind kind, int param, float value) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sources.find(source.value);
    if (it == impl_->sources.end()) return ParamStatus::NoSuchTarget;
    const ParamStatus status = checkParam(kind, param, value);
    if (status == ParamStatus::Applied) {
        // Only the record changes and no command is queued, which is why playing voices keep their
        // values. play reads the record when the next voice starts.
        it->second.params[static_cast<std::size_t>(kind)][static_cast<std::size_t>(param)] = value;
    }
    return status;
}

std::optional<float> Engine::filterParameter(SourceId source, FilterKind kind, int param) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sources.find(source.value);
    // The range lookup comes before the indexing below and turns unknown parameter numbers into an
    // empty result.
    if (it == impl_->sources.end() || !filterParamRange(kind, param)) return std::nullopt;
    return it->second.params[static_cast<std::size_t>(kind)][static_cast<std::size_t>(param)];
}

ParamStatus Engine::setVoiceFilterParameter(VoiceHandle handle, FilterKind kind, int param, float value) {
    std::lock_guard lock(impl_->mutex);
    const int slot = impl_->slotOf(handle);
    if (slot < 0) return ParamStatus::NoSuchTarget;
    const ParamStatus status = checkParam(kind, param, value);
    if (status != ParamStatus::Applied) return status;
    // Touches this voice alone. The source's record is not updated, so later voices of the same
    // source start without this value.
    Command command = impl_->voiceCommand(Command::Type::VoiceParam, slot, handle);
    command.kind = kind;
    command.param = static_cast<std::uint8_t>(param);
    command.a = value;
    impl_->pushOne(command);
    return status;
}

Result<void> Engine::activateGlobalFilter(FilterKind kind) {
    std::lock_guard lock(impl_->mutex);
    // Unlike the filters of a source, the global chain exists without a running engine, so this
    // check is what keeps pushGlobalChain from using a null mixer.
    if (!impl_->initialised) return Error{"The audio engine is not initialised"};
    if (impl_->globalChain.contains(kind)) return success();
    impl_->globalChain.add(kind);
    impl_->pushGlobalChain();
    return success();
}

void Engine::deactivateGlobalFilter(FilterKind kind) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialised || !impl_->globalChain.contains(kind)) return;
    impl_->globalChain.remove(kind);
    impl_->pushGlobalChain();
}

bool Engine::isGlobalFilterActive(FilterKind kind) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->globalChain.contains(kind);
}

ParamStatus Engine::setGlobalFilterParameter(FilterKind kind, int param, float value) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialised) return ParamStatus::NoSuchTarget;
    const ParamStatus status = checkParam(kind, param, value);
    if (status != ParamStatus::Applied) return status;
    // Stored before the command is queued, so globalFilterParameter returns the new value as soon
    // as this call ends, even if no block has been rendered since.
    impl_->globalParams[static_cast<std::size_t>(kind)][static_cast<std::size_t>(param)] = value;
    Command command;
    command.type = Command::Type::GlobalParam;
    command.kind = kind;
    command.param = static_cast<std::uint8_t>(param);
    command.a = value;
    impl_->pushOne(command);
    return status;
}

std::optional<float> Engine::globalFilterParameter(FilterKind kind, int param) const {
    std::lock_guard lock(impl_->mutex);
    if (!filterParamRange(kind, param)) return std::nullopt;
    return impl_->globalParams[static_cast<std::size_t>(kind)][static_cast<std::size_t>(param)];
}

void Engine::setGlobalVolume(float volume) {
    std::lock_guard lock(impl_->mutex);
    // A volume that is not finite leaves the current one in place. There is no upper limit here,
    // unlike the voice gain.
    if (!impl_->initialised || !std::isfinite(volume)) return;
    impl_->globalVolume = std::max(0.0f, volume);
    Command command;
    command.type = Command::Type::GlobalVolume;
    command.a = impl_->globalVolume;
    impl_->pushOne(command);
}

float Engine::globalVolume() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->globalVolume;
}

// --- Offline -------------------------------------------------------------------

Result<void> Engine::renderOffline(std::span<float> interleaved, StreamWait wait) {
    auto& impl = *impl_;
    if (!impl.initialised || !impl.offline) return Error{"Offline rendering needs an engine on the offline backend"};
    if (interleaved.size() % 2 != 0) return Error{"The output holds interleaved stereo frames"};
    const int total = static_cast<int>(interleaved.size() / 2);
    for (int done = 0; done < total;) {
        // Splits the request into blocks of at most bufferFrames: 1000 frames with a buffer of 256
        // render as 256, 256, 256 and 232.
        const int n = std::min(impl.config.bufferFrames, total - done);
        // The wait is repeated for every block and asks for just the frames that block needs,
        // since each block uses up buffered stream data.
        if (wait == StreamWait::UntilReady) impl.worker->waitForStreams(static_cast<std::size_t>(n));
        // done counts frames, so the offset into the interleaved output is twice that. If a block
        // fails, the blocks before it have already been written.
        if (auto rendered = impl.offline->render(interleaved.data() + static_cast<std::size_t>(done) * 2, n);
            !rendered) {
            return rendered;
        }
        done += n;
    }
    return success();
}

// Asks for a full buffer per stream, and holds no control lock while it blocks, so other control
// calls can go on in the meantime.
void Engine::waitForStreams() const {
    if (impl_->initialised && impl_->worker)
        impl_->worker->waitForStreams(static_cast<std::size_t>(impl_->config.bufferFrames));
}

}  // namespace tonvik::engine
