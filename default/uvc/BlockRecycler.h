#pragma once

#include <array>
#include <cstddef>

namespace android {

// Hands out memory blocks and takes them back for the next request of the same size, so that
// records made and dropped for every frame stop reaching the heap. Blocks of a size are made
// kBlocksPerChunk at a time, more than a source ever has of one record at once, so in practice
// each kind of record reaches the heap once. It serves a few sizes, one per kind of record;
// other sizes go straight to the heap. Memory goes back to the heap when the recycler goes.
// Not thread-safe: its owner serialises the calls.
class BlockRecycler {
public:
    BlockRecycler() = default;
    ~BlockRecycler();

    BlockRecycler(const BlockRecycler&) = delete;
    BlockRecycler& operator=(const BlockRecycler&) = delete;

    void* allocate(size_t size);
    void deallocate(void* block, size_t size);

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // Heads the memory of kBlocksPerChunk blocks.
    struct Chunk {
        Chunk* next;
        size_t bytes;
    };
    struct SizeClass {
        size_t size = 0;  // 0: unused
        FreeBlock* freeBlocks = nullptr;
    };

    static constexpr size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    // The queue lets a source hold one frame more than its maximum acquired count, which is the
    // device's four buffers here: 16 leaves headroom.
    static constexpr size_t kBlocksPerChunk = 16;
    // The source has four kinds of per-frame record; the rest is headroom.
    static constexpr size_t kMaxSizeClasses = 8;

    static size_t blockSize(size_t size) {
        return (size + kAlignment - 1) / kAlignment * kAlignment;
    }
    SizeClass* findSizeClass(size_t size);
    SizeClass* findOrAddSizeClass(size_t size);
    void addChunk(SizeClass* sizeClass);
    static void pushFreeBlock(SizeClass* sizeClass, void* block);

    std::array<SizeClass, kMaxSizeClasses> mSizeClasses;
    Chunk* mChunks = nullptr;
};

// A standard allocator over a BlockRecycler, for node-based containers and allocate_shared:
// each of those allocates one node or control block at a time, always of the same size.
template <typename T>
class RecyclingAllocator {
public:
    using value_type = T;

    explicit RecyclingAllocator(BlockRecycler* recycler) noexcept : mRecycler(recycler) {}
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) noexcept : mRecycler(other.recycler()) {}

    T* allocate(size_t count) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned record");
        return static_cast<T*>(mRecycler->allocate(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept {
        mRecycler->deallocate(block, count * sizeof(T));
    }

    BlockRecycler* recycler() const noexcept { return mRecycler; }

    template <typename U>
    bool operator==(const RecyclingAllocator<U>& other) const noexcept {
        return mRecycler == other.recycler();
    }
    template <typename U>
    bool operator!=(const RecyclingAllocator<U>& other) const noexcept {
        return mRecycler != other.recycler();
    }

private:
    BlockRecycler* mRecycler;
};

}  // namespace android
