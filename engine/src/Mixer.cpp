/*
 * Mixes the active voices into interleaved stereo, taking orders from a command queue and handing
 * finished voices' resources back through a garbage queue. Each render call applies queued
 * commands, then works block by block: a voice's samples come from memory or a stream into voiceL_
 * and voiceR_, pass through its filter chain and are added to mixL_ and mixR_, after which the
 * global chain and volume shape the output. Positions and end flags are published in shared_.
 * collectAllAfterStop belongs after the last render, since it touches the same voice tables
 * without a lock.
 */
#include "Mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tonvik/engine/Realtime.h"

namespace tonvik::engine::detail {

// Index k holds the filter whose FilterKind has the value k, so the mixer can find a filter by
// casting its kind. The kinds must therefore run from 0 without gaps.
FilterSet makeFilterSet(float sampleRate) {
    FilterSet set;
    for (int k = 0; k < kFilterKindCount; ++k)
        set[static_cast<std::size_t>(k)] = makeFilterDsp(static_cast<FilterKind>(k), sampleRate);
    return set;
}

Mixer::Mixer(int maxVoices, float sampleRate, std::size_t commandCapacity)
    : maxVoices_(maxVoices),
      sampleRate_(sampleRate),
      shared_(new VoiceShared[static_cast<std::size_t>(maxVoices)]),
      voices_(static_cast<std::size_t>(maxVoices)),
      commands_(nextPowerOfTwo(commandCapacity)),
      garbage_(nextPowerOfTwo(static_cast<std::size_t>(maxVoices) * 2)),
      globalFilters_(makeFilterSet(sampleRate)),
      mixL_(kBlockFrames),
      mixR_(kBlockFrames),
      voiceL_(kBlockFrames),
      voiceR_(kBlockFrames) {
    // One entry per slot is reserved up front, so push_back during rendering does not reallocate
    // as long as a slot is listed once.
    active_.reserve(static_cast<std::size_t>(maxVoices));
    garbageOverflow_.reserve(static_cast<std::size_t>(maxVoices));
}

Mixer::~Mixer() = default;

// Constant-power panning: pan -1 to 1 maps to an angle from 0 to pi/2, and the squares of both
// gains add up to volume squared. Pan 0 gives about 0.707 of the volume on each side, pan -1 gives
// all of it to the left.
void Mixer::panGains(float volume, float pan, float& left, float& right) noexcept {
    const float angle = (pan + 1.0f) * std::numbers::pi_v<float> / 4.0f;
    left = volume * std::cos(angle);
    right = volume * std::sin(angle);
    // cos(pi/2) is not exactly 0 in floating point; a hard pan must be silent.
    if (std::fabs(left) < 1e-6f) left = 0.0f;
    if (std::fabs(right) < 1e-6f) right = 0.0f;
}

void Mixer::render(float* interleaved, int frames) noexcept {
    rt::AudioCallbackScope scope;
    rt::enableFlushDenormals();

    // Hand back what the worker could not take last time.
    while (!garbageOverflow_.empty() && garbage_.tryPush(garbageOverflow_.back())) garbageOverflow_.pop_back();

    // Everything queued so far applies at this block boundary, so a batch
    // published at once is applied at once. Only so far: a control thread
    // refilling the queue meanwhile must not hold the audio thread here, so
    // a block applies at most one queue-full.
    Command command;
    for (std::size_t queued = commands_.readable(); queued > 0 && commands_.tryPop(command); --queued)
        applyCommand(command);

    // A request longer than kBlockFrames is split because the work buffers hold one block; two and
    // a half blocks take three passes, the last one half full.
    for (int done = 0; done < frames;) {
        const int n = std::min(kBlockFrames, frames - done);
        renderBlock(interleaved + static_cast<std::size_t>(done) * 2, n);
        done += n;
    }
    // Only voices still active are covered here; one that ended has already stored its final
    // position in renderBlock.
    for (int slot : active_) {
        shared_[static_cast<std::size_t>(slot)].positionFrames.store(voices_[static_cast<std::size_t>(slot)].position,
                                                                     std::memory_order_relaxed);
    }
}

// The handle check drops late commands: once a slot has been released or given to another voice, a
// command carrying the old handle finds nothing and is ignored.
Mixer::Voice* Mixer::voiceFor(const Command& command) noexcept {
    if (command.slot < 0 || command.slot >= maxVoices_) return nullptr;
    Voice& voice = voices_[static_cast<std::size_t>(command.slot)];
    if (!voice.res || voice.handle != command.handle) return nullptr;
    return &voice;
}

// Negative targets become 0. A stream seek only files a request and marks the voice as waiting;
// readStream stays silent until the worker reports the generation returned here.
void Mixer::seekVoice(Voice& voice, std::int64_t frame) noexcept {
    frame = std::max<std::int64_t>(0, frame);
    voice.position = frame;
    if (voice.res->stream) {
        voice.expectedGeneration = voice.res->stream->requestSeek(frame);
        voice.generationStart = frame;
        voice.waiting = true;
        voice.pendingSkip = 0;
    } else {
        // A seek past the end of a memory source lands on its length, so an unpaused voice ends in
        // the next block.
        voice.position = std::min(frame, voice.res->source->frames);
    }
}

void Mixer::applyCommand(const Command& command) noexcept {
    switch (command.type) {
        case Command::Type::Play: {
            // Play uses the slot without the voiceFor check and overwrites what it held, so the
            // sender must pass a valid slot that has already been released.
            Voice& voice = voices_[static_cast<std::size_t>(command.slot)];
            voice = Voice{};
            voice.res = command.resources;
            voice.handle = command.handle;
            voice.paused = command.flag;
            voice.volume = command.a;
            voice.pan = command.b;
            panGains(voice.volume, voice.pan, voice.targetL, voice.targetR);
            // Starting at the target gain keeps the first block from gliding up from the reset
            // value.
            voice.gainL = voice.targetL;
            voice.gainR = voice.targetR;
            voice.chain = voice.res->chain;
            if (voice.res->stream) {
                voice.expectedGeneration = StreamCursor::kInitialGeneration;
                voice.waiting = true;
            }
            shared_[static_cast<std::size_t>(command.slot)].positionFrames.store(0, std::memory_order_relaxed);
            active_.push_back(command.slot);
            break;
        }
        case Command::Type::Stop:
            if (voiceFor(command)) release(command.slot);
            break;
        case Command::Type::Pause:
            if (Voice* voice = voiceFor(command)) voice->paused = command.flag;
            break;
        case Command::Type::Seek:
            if (Voice* voice = voiceFor(command)) seekVoice(*voice, command.frame);
            break;
        case Command::Type::Volume:
            if (Voice* voice = voiceFor(command)) {
                // Only the targets move here; renderBlock brings gainL and gainR to them over the
                // next block it plays.
                voice->volume = command.a;
                panGains(voice->volume, voice->pan, voice->targetL, voice->targetR);
            }
            break;
        case Command::Type::Pan:
            if (Voice* voice = voiceFor(command)) {
                voice->pan = command.a;
                panGains(voice->volume, voice->pan, voice->targetL, voice->targetR);
            }
            break;
        case Command::Type::VoiceChain:
            if (Voice* voice = voiceFor(command)) {
                for (int i = 0; i < command.chain.count; ++i) {
                    const FilterKind kind = command.chain.kinds[static_cast<std::size_t>(i)];
                    // A filter joining the chain starts without stale history.
                    if (!voice->chain.contains(kind)) voice->res->filters[static_cast<std::size_t>(kind)]->reset();
                }
                voice->chain = command.chain;
            }
            break;
        case Command::Type::VoiceParam:
            if (Voice* voice = voiceFor(command)) {
                voice->res->filters[static_cast<std::size_t>(command.kind)]->setParam(command.param, command.a);
            }
            break;
        case Command::Type::GlobalChain:
            // The comparison needs the old chain, so globalChain_ is replaced only after the loop.
            // Filters in both chains are not reset and keep their history.
            for (int i = 0; i < command.chain.count; ++i) {
                const FilterKind kind = command.chain.kinds[static_cast<std::size_t>(i)];
                if (!globalChain_.contains(kind)) globalFilters_[static_cast<std::size_t>(kind)]->reset();
            }
            globalChain_ = command.chain;
            break;
        case Command::Type::GlobalParam:
            globalFilters_[static_cast<std::size_t>(command.kind)]->setParam(command.param, command.a);
            break;
        case Command::Type::GlobalVolume: globalVolume_ = command.a; break;
    }
}

// Copies one block and returns true when the source is used up. With 1000 frames, position 900 and
// a 256-frame block, 100 frames are copied, 156 are zeroed and the voice ends; ending exactly on
// the last frame also returns true, without an extra silent block.
bool Mixer::readMemory(Voice& voice, int frames) noexcept {
    const SourceData& source = *voice.res->source;
    const std::int64_t available = std::max<std::int64_t>(0, source.frames - voice.position);
    const int n = static_cast<int>(std::min<std::int64_t>(frames, available));
    if (n > 0) {
        std::memcpy(voiceL_.data(), source.left.data() + voice.position, sizeof(float) * static_cast<std::size_t>(n));
        std::memcpy(voiceR_.data(), source.right.data() + voice.position, sizeof(float) * static_cast<std::size_t>(n));
    }
    std::fill(voiceL_.begin() + n, voiceL_.begin() + frames, 0.0f);
    std::fill(voiceR_.begin() + n, voiceR_.begin() + frames, 0.0f);
    voice.position += n;
    // A song streams through memory once, so the next block's frames are in
    // no cache; asked for now, they arrive while this block is filtered.
    const std::int64_t ahead = std::min<std::int64_t>(frames, source.frames - voice.position);
    for (std::int64_t k = 0; k < ahead; k += static_cast<std::int64_t>(kCacheLineFloats)) {
        __builtin_prefetch(source.left.data() + voice.position + k);
        __builtin_prefetch(source.right.data() + voice.position + k);
    }
    return n < frames || voice.position >= source.frames;
}

// Reads one block without waiting for the worker. Position advances even when data is missing, and
// pendingSkip counts the late frames to discard, so that playback resumes where it would have
// been. Returns true once the stream has ended and its ring is empty.
bool Mixer::readStream(Voice& voice, int frames) noexcept {
    StreamCursor& stream = *voice.res->stream;
    std::fill(voiceL_.begin(), voiceL_.begin() + frames, 0.0f);
    std::fill(voiceR_.begin(), voiceR_.begin() + frames, 0.0f);
    if (voice.waiting) {
        if (stream.readyGeneration() != voice.expectedGeneration) {
            // Silent while the worker positions the stream; time goes on so
            // the voice stays aligned with its neighbours.
            voice.position += frames;
            voice.gap = true;
            return false;
        }
        voice.waiting = false;
        // The new data starts at the seek target, but time has moved on: a seek to 48000 followed
        // by three silent 256-frame blocks leaves position at 48768, so 768 frames are skipped.
        voice.pendingSkip = voice.position - voice.generationStart;
    }
    const bool endReached = stream.endReached();  // read before the ring: the end flag follows the last write
    FrameRing& ring = stream.ring();
    if (voice.pendingSkip > 0)
        voice.pendingSkip -= static_cast<std::int64_t>(ring.skip(static_cast<std::size_t>(voice.pendingSkip)));
    if (voice.pendingSkip > 0) {
        if (endReached && ring.readableFrames() == 0) {
            voice.position -= voice.pendingSkip;  // those frames never existed
            return true;
        }
        // Still behind, so this block is silent too and its frames join the ones to skip.
        voice.position += frames;
        voice.pendingSkip += frames;
        voice.gap = true;
        return false;
    }
    const int got = static_cast<int>(ring.read(voiceL_.data(), voiceR_.data(), static_cast<std::size_t>(frames)));
    if (got > 0 && voice.gap) {
        voice.gap = false;
        voice.fadeIn = kFadeFrames;
    }
    // After a gap the sound fades in from 0, rising by 1/kFadeFrames per frame. The counter lives
    // in the voice, so a fade can continue across blocks.
    for (int i = 0; i < got && voice.fadeIn > 0; ++i, --voice.fadeIn) {
        const float g = 1.0f - static_cast<float>(voice.fadeIn) / kFadeFrames;
        voiceL_[static_cast<std::size_t>(i)] *= g;
        voiceR_[static_cast<std::size_t>(i)] *= g;
    }
    voice.position += got;
    if (got < frames) {
        if (endReached && ring.readableFrames() == 0) return true;
        // Underrun: keep time and drop the missed frames when data returns.
        voice.position += frames - got;
        voice.pendingSkip += frames - got;
        voice.gap = true;
    }
    return false;
}

void Mixer::renderBlock(float* out, int frames) noexcept {
    std::fill(mixL_.begin(), mixL_.begin() + frames, 0.0f);
    std::fill(mixR_.begin(), mixR_.begin() + frames, 0.0f);
    const float invFrames = 1.0f / static_cast<float>(frames);

    // The index moves on only when the voice stays, because release puts another slot in the place
    // of an ended one.
    for (std::size_t i = 0; i < active_.size();) {
        const int slot = active_[i];
        Voice& voice = voices_[static_cast<std::size_t>(slot)];
        // A paused voice keeps its position, gains and filter state untouched, and a stream is not
        // read.
        if (voice.paused) {
            ++i;
            continue;
        }
        const bool ended = voice.res->stream ? readStream(voice, frames) : readMemory(voice, frames);
        // Filters also run on the zeros of a gap, so their tails go on sounding while data is
        // missing.
        for (int c = 0; c < voice.chain.count; ++c) {
            voice.res->filters[static_cast<std::size_t>(voice.chain.kinds[static_cast<std::size_t>(c)])]->process(
                voiceL_.data(), voiceR_.data(), frames);
        }
        // Gains glide over the block so volume and pan moves do not click.
        const float stepL = (voice.targetL - voice.gainL) * invFrames;
        const float stepR = (voice.targetR - voice.gainR) * invFrames;
        float gl = voice.gainL, gr = voice.gainR;
        if (stepL == 0.0f && stepR == 0.0f) {
            for (int n = 0; n < frames; ++n) {
                mixL_[static_cast<std::size_t>(n)] += voiceL_[static_cast<std::size_t>(n)] * gl;
                mixR_[static_cast<std::size_t>(n)] += voiceR_[static_cast<std::size_t>(n)] * gr;
            }
        } else {
            for (int n = 0; n < frames; ++n) {
                gl += stepL;
                gr += stepR;
                mixL_[static_cast<std::size_t>(n)] += voiceL_[static_cast<std::size_t>(n)] * gl;
                mixR_[static_cast<std::size_t>(n)] += voiceR_[static_cast<std::size_t>(n)] * gr;
            }
        }
        // Set exactly, since the summed steps can miss the target by rounding; the next block then
        // sees a step of 0 and takes the constant-gain loop.
        voice.gainL = voice.targetL;
        voice.gainR = voice.targetR;
        if (ended) {
            // Stored before release sets the ended flag, so a thread that sees the flag with an
            // acquire load also sees the final position.
            shared_[static_cast<std::size_t>(slot)].positionFrames.store(voice.position, std::memory_order_relaxed);
            release(slot);  // swaps the last active slot into position i
            continue;
        }
        ++i;
    }

    for (int c = 0; c < globalChain_.count; ++c) {
        globalFilters_[static_cast<std::size_t>(globalChain_.kinds[static_cast<std::size_t>(c)])]->process(
            mixL_.data(), mixR_.data(), frames);
    }

    // The global volume glides over the block like the voice gains, and clamping comes last so
    // that filters and gain work on the unclipped sum.
    const float step = (globalVolume_ - globalGain_) * invFrames;
    float gain = globalGain_;
    for (int n = 0; n < frames; ++n) {
        gain += step;
        out[2 * n] = std::clamp(mixL_[static_cast<std::size_t>(n)] * gain, -1.0f, 1.0f);
        out[2 * n + 1] = std::clamp(mixR_[static_cast<std::size_t>(n)] * gain, -1.0f, 1.0f);
    }
    globalGain_ = globalVolume_;
}

// Detaches the voice and passes its resources on for collection instead of freeing them on the
// audio thread. The last active slot fills the hole, so the order of active_ is not kept.
void Mixer::release(int slot) noexcept {
    Voice& voice = voices_[static_cast<std::size_t>(slot)];
    VoiceResources* res = voice.res;
    voice.res = nullptr;
    voice.handle = kNoVoice;
    const auto it = std::find(active_.begin(), active_.end(), slot);
    if (it != active_.end()) {
        *it = active_.back();
        active_.pop_back();
    }
    shared_[static_cast<std::size_t>(slot)].ended.store(true, std::memory_order_release);
    if (!garbage_.tryPush(res)) garbageOverflow_.push_back(res);  // capacity reserved for every slot
}

// Gathers the resources of queued, active and finished voices into out for the caller. Play
// commands still in the queue are applied first because their resources are known only to the
// command; other commands carry none to collect and are dropped.
void Mixer::collectAllAfterStop(std::vector<VoiceResources*>& out) {
    Command command;
    while (commands_.tryPop(command)) {
        if (command.type == Command::Type::Play) {
            // Never started: park it as a voice so it is collected below.
            applyCommand(command);
        }
    }
    for (int slot : active_) out.push_back(voices_[static_cast<std::size_t>(slot)].res);
    // Cleared so that the voices keep no pointer to resources now in the caller's hands.
    for (int slot : active_) voices_[static_cast<std::size_t>(slot)].res = nullptr;
    active_.clear();
    for (VoiceResources* res : garbageOverflow_) out.push_back(res);
    garbageOverflow_.clear();
    VoiceResources* res = nullptr;
    while (garbage_.tryPop(res)) out.push_back(res);
}

}  // namespace tonvik::engine::detail
