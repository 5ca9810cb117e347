// Takes a fuzz input apart into the choices a target makes: small numbers, picks from a table,
// texts. An exhausted input answers zeros and empty texts, so every input describes a case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace uvcfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPosition >= mSize; }
    size_t remaining() const { return empty() ? 0 : mSize - mPosition; }

    uint8_t byte() { return empty() ? 0 : mData[mPosition++]; }
    bool flag() { return byte() & 1; }

    // Little-endian, from as many bytes as the type has.
    template <typename T>
    T integer() {
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(byte()) << (8 * i);
        return value;
    }

    // 0 to max, from one or two bytes.
    size_t below(size_t max) {
        if (max == 0) return 0;
        const size_t raw = max < 256 ? byte() : integer<uint16_t>();
        return raw % (max + 1);
    }

    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(N - 1)];
    }

    // A text of up to maxLength bytes, its length taken first.
    std::string text(size_t maxLength) {
        const size_t length = std::min(below(maxLength), remaining());
        std::string out(reinterpret_cast<const char*>(mData + mPosition), length);
        mPosition += length;
        return out;
    }

    // Everything not taken yet.
    std::vector<uint8_t> rest() {
        std::vector<uint8_t> out(mData + std::min(mPosition, mSize), mData + mSize);
        mPosition = mSize;
        return out;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPosition = 0;
};

}  // namespace uvcfuzz
