/*
 * Builds numbered test frames and reads the number back out of them. makeFrame() either fills a
 * raw frame from the byte pattern or has makeJpeg() write a complete JPEG, segment by segment,
 * with a bit writer for the scan. In the other direction, frameSequence() and jpegSize() share one
 * segment walker and each pick out the segment they need. The writer and the reader must agree on
 * the comment prefix and on the first four bytes of raw frames. Nothing keeps state between calls,
 * so the same format and number give the same bytes.
 */
#include "TestPattern.h"

#include <algorithm>
#include <cstring>

#include <endian/LittleEndian.h>

namespace uvcbridge::test {

namespace {

constexpr char kJpegComment[] = "uvcbridge frame ";
// A segment's 16-bit length also counts its own two bytes, so a payload must stay within 65533.
constexpr size_t kFillerSegment = 65000;

// Adding offset >> 8 keeps the pattern from repeating every 256 bytes: for sequence 0, offset 0
// gives 0 and offset 256 gives 1. Data shifted by 256 bytes therefore still differs.
uint8_t patternByte(size_t offset, uint32_t sequence) {
    return static_cast<uint8_t>(offset + (offset >> 8) + sequence);
}

/* Huffman-coded bits of a baseline scan, with the 0xff byte stuffing JPEG asks for. */
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

    // Writes the lowest count bits, highest first: put(0b01, 2) appends a 0 and then a 1.
    void put(uint32_t bits, unsigned count) {
        while (count--) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((bits >> count) & 1));
            if (++used_ == 8) flushByte();
        }
    }

    /* Pads the last byte with one bits, as the standard requires. */
    void finish() {
        while (used_) put(1, 1);
    }

private:
    void flushByte() {
        out_.push_back(acc_);
        // In scan data 0xff starts a marker; the zero after it tells a decoder that this one is
        // data.
        if (acc_ == 0xff) out_.push_back(0x00);
        acc_ = 0;
        used_ = 0;
    }

    std::vector<uint8_t>& out_;
    uint8_t acc_ = 0;
    unsigned used_ = 0;
};

// The length field, high byte first, includes its own two bytes but not the marker.
void putSegment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& payload) {
    const size_t length = payload.size() + 2;
    out.insert(out.end(),
               {0xff, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), payload.begin(), payload.end());
}

/*
 * A grey image of one level, coded with tiny Huffman tables: the DC table knows the categories
 * 0 (code 00) and 10 (code 01), the AC table only end-of-block (code 0). The first block sets
 * the level, every later block repeats it.
 */
std::vector<uint8_t> makeJpeg(unsigned width, unsigned height, uint32_t sequence) {
    std::vector<uint8_t> out = {0xff, 0xd8};

    const std::string comment = kJpegComment + std::to_string(sequence);
    putSegment(out, 0xfe, std::vector<uint8_t>(comment.begin(), comment.end()));

    /* Filler that gives the image the size of a real camera's, about 1.5 bits a pixel. */
    size_t filler = size_t(width) * height * 3 / 16;
    // One segment holds at most 65000 bytes, so 1920x1080 with 388800 bytes takes five full ones
    // and one of 63800. The offset runs on across segments.
    for (size_t offset = 0; filler > 0; filler -= std::min(filler, kFillerSegment)) {
        std::vector<uint8_t> payload(std::min(filler, kFillerSegment));
        for (uint8_t& byte : payload) byte = static_cast<uint8_t>((offset++ + sequence) & 0x7f);
        putSegment(out, 0xef, payload);
    }

    // One byte for the table number and 64 factors of 1, so that coefficients are used as coded.
    std::vector<uint8_t> quant(65, 1);
    quant[0] = 0x00; /* 8-bit table 0 */
    putSegment(out, 0xdb, quant);

    putSegment(out, 0xc0,
               {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0});

    // After the table number come 16 counts, one for each code length from 1 to 16: none of one
    // bit, two of two bits. The two categories, 0 and 10, follow.
    std::vector<uint8_t> dcTable = {0x00, 0, 2};
    dcTable.resize(3 + 14, 0);
    dcTable.insert(dcTable.end(), {0x00, 0x0a});
    putSegment(out, 0xc4, dcTable);

    // Class 1 (AC), table 0, with a single one-bit code, whose value 0 is end-of-block.
    std::vector<uint8_t> acTable = {0x10, 1};
    acTable.resize(2 + 15, 0);
    acTable.push_back(0x00);
    putSegment(out, 0xc4, acTable);

    putSegment(out, 0xda, {1, 1, 0x00, 0, 63, 0});

    /* Level 192..255: a DC difference of 512..1016, always category 10. */
    const uint32_t dc = 8 * (64 + sequence % 64);
    // Partial blocks at the right and bottom edges count as whole ones: 1920x1080 has 240 x 135 =
    // 32400.
    const size_t blocks = size_t((width + 7) / 8) * ((height + 7) / 8);
    BitWriter bits(out);
    for (size_t block = 0; block < blocks; ++block) {
        if (block == 0) {
            bits.put(0b01, 2);
            // A positive difference is written as it is. Sequence 5 gives 8 * 69 = 552, which a
            // decoder turns into grey level 128 + 552 / 8 = 197. The level repeats after 64
            // frames; the comment segment tells those apart.
            bits.put(dc, 10);
        } else {
            bits.put(0b00, 2);
        }
        bits.put(0b0, 1);
    }
    bits.finish();

    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

/* Calls visit(marker, payload, length) for each segment up to the start of scan. */
template <typename Visit>
void forEachJpegSegment(const uint8_t* data, size_t size, Visit visit) {
    if (size < 2 || data[0] != 0xff || data[1] != 0xd8) return;
    size_t pos = 2;
    while (pos + 4 <= size && data[pos] == 0xff) {
        const uint8_t marker = data[pos + 1];
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        // A length too small to count itself, or one that reaches past the data, ends the walk, so
        // visit() only gets payloads that lie wholly inside the buffer.
        if (length < 2 || pos + 2 + length > size) return;
        // visit() returns false to stop early. After the start of scan comes coded data without a
        // length field, so the walk cannot go on.
        if (!visit(marker, data + pos + 4, length - 2) || marker == 0xda) return;
        pos += 2 + length;
    }
}

} /* namespace */

std::string fourccName(uint32_t code) {
    std::string name;
    // The first character is in the lowest byte: 0x56595559 reads "YUYV".
    for (int i = 0; i < 4; ++i) name += static_cast<char>((code >> (8 * i)) & 0xff);
    return name;
}

std::optional<uint32_t> parseFourcc(const std::string& name) {
    if (name == "YUYV") return V4L2_PIX_FMT_YUYV;
    if (name == "NV12") return V4L2_PIX_FMT_NV12;
    if (name == "MJPG" || name == "MJPEG") return V4L2_PIX_FMT_MJPEG;
    return std::nullopt;
}

bool isCompressed(uint32_t code) {
    return code == V4L2_PIX_FMT_MJPEG;
}

size_t uncompressedFrameSize(const FrameFormat& format) {
    const size_t pixels = size_t(format.width) * format.height;
    switch (format.fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return pixels * 2;
        case V4L2_PIX_FMT_NV12:
            // A full-size luma plane and half as many chroma bytes: 640x480 gives 460800.
            return pixels * 3 / 2;
        default:
            return 0;
    }
}

std::vector<uint8_t> makeFrame(const FrameFormat& format, uint32_t sequence) {
    if (format.fourcc == V4L2_PIX_FMT_MJPEG) return makeJpeg(format.width, format.height, sequence);

    std::vector<uint8_t> frame(uncompressedFrameSize(format));
    // Covers unknown formats, whose size is 0, and frames too small to hold the number.
    if (frame.size() < 4) return {};
    uvcbridge::writeLe32(frame.data(), sequence);
    for (size_t i = 4; i < frame.size(); ++i) frame[i] = patternByte(i, sequence);
    return frame;
}

std::optional<uint32_t> frameSequence(const FrameFormat& format, const uint8_t* data, size_t size) {
    if (!isCompressed(format.fourcc)) {
        if (size < 4) return std::nullopt;
        return uvcbridge::readLe32(data);
    }

    std::optional<uint32_t> sequence;
    const size_t prefix = sizeof(kJpegComment) - 1;
    forEachJpegSegment(data, size, [&](uint8_t marker, const uint8_t* payload, size_t length) {
        // Other comments are passed over; this one needs at least one character after the prefix.
        if (marker != 0xfe || length <= prefix || std::memcmp(payload, kJpegComment, prefix))
            return true;
        const std::string digits(reinterpret_cast<const char*>(payload) + prefix, length - prefix);
        // Ten digits are enough for the largest 32-bit number, 4294967295.
        if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 10)
            sequence = static_cast<uint32_t>(std::stoul(digits));
        // The first comment with the prefix decides; if its number is malformed, the result stays
        // empty.
        return false;
    });
    return sequence;
}

std::optional<JpegSize> jpegSize(const uint8_t* data, size_t size) {
    std::optional<JpegSize> found;
    forEachJpegSegment(data, size, [&](uint8_t marker, const uint8_t* payload, size_t length) {
        // The three codes left out lie in the same range but do not start a frame; 0xc4, for one,
        // is the Huffman table segment.
        const bool startOfFrame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 &&
                                  marker != 0xc8 && marker != 0xcc;
        if (!startOfFrame || length < 5) return true;
        // The payload starts with the sample precision, then the height, then the width, each of
        // the two in big-endian order.
        found = JpegSize{unsigned(payload[3]) << 8 | payload[4],
                         unsigned(payload[1]) << 8 | payload[2]};
        return false;
    });
    return found;
}

} /* namespace uvcbridge::test */
