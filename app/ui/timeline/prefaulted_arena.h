#pragma once
// Memory for the timeline's caches of label pictures and glyph masks, handed
// out from large blocks whose pages are all mapped when the block is made.
// These caches only grow while the user scrolls into new passages, so every
// picture would otherwise land on fresh pages and take a page fault per page
// on first touch, which on a virtual machine costs some twenty times more than
// mapping the pages in one call (the first frames at a new zoom went mostly
// into page faults). A block emptied of everything it held is kept for reuse
// (up to a few) or given back.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tonvik::timeline {

class PrefaultedArena {
 public:
  explicit PrefaultedArena(std::size_t blockBytes = std::size_t{1} << 20);
  // Everything allocated must have been released by then (the text arena is
  // never destroyed).
  ~PrefaultedArena();
  PrefaultedArena(const PrefaultedArena&) = delete;
  PrefaultedArena& operator=(const PrefaultedArena&) = delete;

  // `bytes` of memory aligned to 64 bytes; any thread.
  void* allocate(std::size_t bytes);
  // Gives back memory from allocate(); any thread.
  static void release(void* p) noexcept;

  // Blocks mapped now, spares included (for tests).
  std::size_t blocksMapped() const;

  // The arena the timeline's text caches draw on (never destroyed: cached
  // pictures may be released at exit after static destruction).
  static PrefaultedArena& forText();

 private:
  struct Block;
  static constexpr std::size_t kMaxSpares = 16;
  // Both with mutex_ held.
  void retire(Block* block) noexcept;
  void giveBack(Block* block) noexcept;  // an emptied block: kept as a spare or unmapped

  const std::size_t blockBytes_;
  mutable std::mutex mutex_;
  Block* current_ = nullptr;
  std::vector<Block*> spares_;  // emptied blocks, mapped and touched, for reuse
  std::size_t mapped_ = 0;      // blocks mapped, spares included
};

// A std::allocator for containers in the text arena.
template <typename T>
struct TextArenaAllocator {
  using value_type = T;
  TextArenaAllocator() = default;
  template <typename U>
  TextArenaAllocator(const TextArenaAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(PrefaultedArena::forText().allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { PrefaultedArena::release(p); }
  template <typename U>
  bool operator==(const TextArenaAllocator<U>&) const {
    return true;
  }
};

}  // namespace tonvik::timeline
