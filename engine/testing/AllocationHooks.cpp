// Replaces the global allocation functions of a test or benchmark program so
// that any allocation or release made inside the audio callback is counted.

#include <cstdlib>
#include <new>

#include "tonvik/engine/Realtime.h"

namespace {
// Asks malloc for at least one byte, because malloc(0) may return null, which would be taken for a
// failure here although operator new must give a non-null pointer.
void* allocate(std::size_t size) {
    tonvik::engine::rt::noteAllocation();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    tonvik::engine::rt::noteAllocation();
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds the size up to a whole multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become 163 / 64 * 64 = 128. Zero stays zero and is then replaced by one
    // alignment unit.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}
// Serves both kinds of block, since free accepts memory from malloc and from aligned_alloc.
// Deleting null returns before the count, so it never registers as a release.
void release(void* p) noexcept {
    if (!p) return;
    tonvik::engine::rt::noteAllocation();
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The exception must end here: leaving a noexcept function would terminate the program instead
    // of giving the caller null.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
