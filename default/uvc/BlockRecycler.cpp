#include "BlockRecycler.h"

#include <new>

#include <sanitizer/asan_interface.h>

namespace android {

// A free block is poisoned for AddressSanitizer, so that a record used after it was dropped is
// still reported.

BlockRecycler::~BlockRecycler() {
    while (Chunk* chunk = mChunks) {
        mChunks = chunk->next;
        ASAN_UNPOISON_MEMORY_REGION(chunk, chunk->bytes);
        ::operator delete(chunk);
    }
}

BlockRecycler::SizeClass* BlockRecycler::findSizeClass(size_t size) {
    for (SizeClass& sizeClass : mSizeClasses) {
        if (sizeClass.size == size) {
            return &sizeClass;
        }
    }
    return nullptr;
}

// A size is given a class at its first allocation or never, so deallocate() finds the class of
// every block that came from one.
BlockRecycler::SizeClass* BlockRecycler::findOrAddSizeClass(size_t size) {
    SizeClass* sizeClass = findSizeClass(size);
    if (sizeClass == nullptr) {
        sizeClass = findSizeClass(0);
        if (sizeClass != nullptr) {
            sizeClass->size = size;
        }
    }
    return sizeClass;
}

void BlockRecycler::addChunk(SizeClass* sizeClass) {
    const size_t headerBytes = blockSize(sizeof(Chunk));
    const size_t bytes = headerBytes + kBlocksPerChunk * sizeClass->size;
    Chunk* chunk = static_cast<Chunk*>(::operator new(bytes));
    chunk->next = mChunks;
    chunk->bytes = bytes;
    mChunks = chunk;
    char* blocks = reinterpret_cast<char*>(chunk) + headerBytes;
    for (size_t i = 0; i < kBlocksPerChunk; ++i) {
        pushFreeBlock(sizeClass, blocks + i * sizeClass->size);
    }
}

void BlockRecycler::pushFreeBlock(SizeClass* sizeClass, void* block) {
    FreeBlock* freeBlock = static_cast<FreeBlock*>(block);
    freeBlock->next = sizeClass->freeBlocks;
    sizeClass->freeBlocks = freeBlock;
    ASAN_POISON_MEMORY_REGION(block, sizeClass->size);
}

void* BlockRecycler::allocate(size_t size) {
    size = blockSize(size);
    SizeClass* sizeClass = findOrAddSizeClass(size);
    if (sizeClass == nullptr) {
        return ::operator new(size);
    }
    if (sizeClass->freeBlocks == nullptr) {
        addChunk(sizeClass);
    }
    FreeBlock* block = sizeClass->freeBlocks;
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    sizeClass->freeBlocks = block->next;
    return block;
}

void BlockRecycler::deallocate(void* block, size_t size) {
    size = blockSize(size);
    SizeClass* sizeClass = findSizeClass(size);
    if (sizeClass == nullptr) {
        ::operator delete(block);
        return;
    }
    pushFreeBlock(sizeClass, block);
}

}  // namespace android
