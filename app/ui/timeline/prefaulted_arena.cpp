#include "ui/timeline/prefaulted_arena.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tonvik::timeline {

namespace {

// Every allocation, and the block's own record, starts on a 64-byte line; an
// allocation's line before it holds its block.
constexpr std::size_t kLine = 64;

std::size_t lines(std::size_t bytes) { return (bytes + kLine - 1) / kLine * kLine; }

void* mapPopulated(std::size_t bytes) {
#if defined(__linux__) && defined(MAP_POPULATE)
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
#else
  return ::operator new (bytes, std::align_val_t{kLine});
#endif
}

void unmap(void* memory, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MAP_POPULATE)
  munmap(memory, bytes);
#else
  (void)bytes;
  ::operator delete (memory, std::align_val_t{kLine});
#endif
}

}  // namespace

struct PrefaultedArena::Block {
  PrefaultedArena* arena;
  std::size_t size;  // bytes mapped, this record included
  std::size_t used;  // bytes handed out, this record included
  std::size_t live;  // allocations not yet released
  bool retired;      // no longer handing out
};

PrefaultedArena::PrefaultedArena(std::size_t blockBytes) : blockBytes_(lines(blockBytes)) {
  spares_.reserve(kMaxSpares);  // giveBack() cannot fail
}

PrefaultedArena::~PrefaultedArena() {
  std::lock_guard lock(mutex_);
  if (current_) retire(current_);
  for (Block* block : spares_) unmap(block, block->size);
}

void* PrefaultedArena::allocate(std::size_t bytes) {
  const std::size_t need = kLine + lines(bytes);
  auto newBlock = [this](std::size_t size) {
    auto* block = new (mapPopulated(size)) Block{this, size, lines(sizeof(Block)), 0, false};
    ++mapped_;
    return block;
  };
  auto handOut = [need](Block* block) {
    char* at = reinterpret_cast<char*>(block) + block->used;
    block->used += need;
    ++block->live;
    *reinterpret_cast<Block**>(at) = block;
    return static_cast<void*>(at + kLine);
  };
  std::lock_guard lock(mutex_);
  const std::size_t record = lines(sizeof(Block));
  if (need > (blockBytes_ - record) / 4) {
    // A large one gets a block of its own, given back with it.
    Block* own = newBlock(record + need);
    own->retired = true;
    return handOut(own);
  }
  if (!current_ || current_->used + need > current_->size) {
    if (current_) retire(current_);
    if (spares_.empty()) {
      current_ = newBlock(blockBytes_);
    } else {
      current_ = spares_.back();
      spares_.pop_back();
      *current_ = Block{this, blockBytes_, record, 0, false};
    }
  }
  return handOut(current_);
}

void PrefaultedArena::release(void* p) noexcept {
  if (!p) return;
  Block* block = *reinterpret_cast<Block**>(static_cast<char*>(p) - kLine);
  PrefaultedArena* arena = block->arena;
  std::lock_guard lock(arena->mutex_);
  if (--block->live == 0 && block->retired) arena->giveBack(block);
}

void PrefaultedArena::retire(Block* block) noexcept {
  block->retired = true;
  if (block == current_) current_ = nullptr;
  if (block->live == 0) giveBack(block);
}

void PrefaultedArena::giveBack(Block* block) noexcept {
  // Pages once touched are cheap to touch again; a block of the usual size is
  // kept for reuse while there are few spares (a cleared cache frees many).
  if (block->size == blockBytes_ && spares_.size() < kMaxSpares) {
    spares_.push_back(block);
    return;
  }
  --mapped_;
  unmap(block, block->size);
}

std::size_t PrefaultedArena::blocksMapped() const {
  std::lock_guard lock(mutex_);
  return mapped_;
}

PrefaultedArena& PrefaultedArena::forText() {
  static auto* arena = new PrefaultedArena;
  return *arena;
}

}  // namespace tonvik::timeline
