/*
 * Translates between stream configurations and the JSON exchanged with the daemon. Parsing checks
 * the fields one after another and stops at the first bad one, naming it in the error. Writing
 * goes the other way and wraps the fields in a command object for creating a surface.
 */
#include "camera/StreamConfig.h"

#include <cmath>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <uvcbridge/WebcamProtocol.h>

namespace uvcbridge::camera {

namespace {

// Returns a default configuration, so that fields parsed before the failure do not reach the
// caller.
StreamConfig failed(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return StreamConfig();
}

// Accepts whole numbers from 1 to kMaxFrameDimension. IsUint() turns away negatives, fractions and
// strings, and `out` is left alone on failure.
bool readDimension(const rapidjson::Value& root, const char* name, uint32_t* out) {
    auto member = root.FindMember(name);
    if (member == root.MemberEnd() || !member->value.IsUint()) return false;
    uint32_t value = member->value.GetUint();
    if (value == 0 || value > kMaxFrameDimension) return false;
    *out = value;
    return true;
}

}  // namespace

StreamConfig parseStreamConfig(const std::string& json, std::string* error) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    if (document.HasParseError() || !document.IsObject())
        return failed(error, "the daemon did not report a stream configuration: \"" + json + "\"");

    StreamConfig config;
    if (!readDimension(document, protocol::kWidth, &config.width))
        return failed(error, "stream configuration without a valid \"width\": " + json);
    if (!readDimension(document, protocol::kHeight, &config.height))
        return failed(error, "stream configuration without a valid \"height\": " + json);

    auto format = document.FindMember(protocol::kV4l2Format);
    if (format == document.MemberEnd() || !format->value.IsString() ||
        format->value.GetStringLength() != 4)
        return failed(error,
                      "stream configuration without a four-character \"v4l2-format\": " + json);
    config.format.assign(format->value.GetString(), 4);
    // The first character lands in the lowest byte, as V4L2 defines its codes: "NV12" becomes
    // 0x3231564E. The cast to uint8_t keeps a character above 0x7F from spreading its sign into
    // the higher bytes.
    for (int i = 0; i < 4; ++i) config.fourcc |= uint32_t(uint8_t(config.format[i])) << (8 * i);

    auto fps = document.FindMember(protocol::kFps);
    // Written as a negated comparison so that NaN fails too, along with zero and negative rates.
    if (fps == document.MemberEnd() || !fps->value.IsNumber() || !(fps->value.GetDouble() > 0) ||
        !std::isfinite(fps->value.GetDouble()))
        return failed(error, "stream configuration without a positive \"fps\": " + json);
    config.fps = fps->value.GetDouble();

    auto count = document.FindMember(protocol::kBufferCount);
    if (count == document.MemberEnd() || !count->value.IsUint())
        return failed(error, "stream configuration without a valid \"buffer-count\": " + json);
    config.bufferCount = count->value.GetUint();
    return config;
}

std::string createSurfaceCommand(const StreamConfig& config, uint32_t consumerUsage) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(protocol::kCreateSurface);
    writer.StartObject();
    writer.Key(protocol::kWidth);
    writer.Int(static_cast<int>(config.width));
    writer.Key(protocol::kHeight);
    writer.Int(static_cast<int>(config.height));
    writer.Key(protocol::kConsumerUsage);
    // The usage bits travel as a signed number: 0x80000000 is written as -2147483648, which has
    // the same 32 bits.
    writer.Int(static_cast<int32_t>(consumerUsage));
    writer.Key(protocol::kV4l2Format);
    writer.String(config.format.c_str(), static_cast<rapidjson::SizeType>(config.format.size()));
    writer.Key(protocol::kFps);
    writer.Double(config.fps);
    writer.EndObject();
    writer.EndObject();
    return buffer.GetString();
}

}  // namespace uvcbridge::camera
