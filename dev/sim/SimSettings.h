#pragma once

// The command line of uvcbridge-sim.

#include <cstdint>
#include <string>

#include <cmdline/CommandLine.h>
#include <uvcemu/UsbHost.h>

namespace uvcsim {

using uvcemu::HostKind;
enum class StreamFormat { Yuyv, Nv12, Mjpeg };
// What the camera client streams from: its test pattern, a Y4M file the job writes, or a
// GStreamer pipeline (kGstPipeline), whose frames the job renders itself to check them.
enum class CameraSource { Pattern, Y4m, Gst };
constexpr char kGstPipeline[] = "videotestsrc is-live=true pattern=colors";

// The Y4M file holds pattern frames 0 to kY4mFrames - 1, which the camera plays in a loop.
constexpr uint32_t kY4mFrames = 16;

struct SimSettings {
    HostKind host = HostKind::Linux;
    StreamFormat format = StreamFormat::Yuyv;
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 30;
    double seconds = 5;
    std::string png = "uvcbridge-sim.png";
    std::string scenario;  // empty: the plain run
    CameraSource source = CameraSource::Pattern;
};

using ::uvcbridge::cmdline::ParseResult;

ParseResult parseSimSettings(int argc, const char* const argv[], SimSettings* settings,
                             std::string* error);
std::string simUsage();

const char* formatName(StreamFormat format);
// The frame interval in 100 ns units.
uint32_t frameInterval(const SimSettings& settings);

// The sizes every function of the simulation offers, in the order of the function's frames.
struct FrameSize {
    uint32_t width;
    uint32_t height;
};
constexpr FrameSize kFrameSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

// The names --scenario takes.
extern const char* const kScenarioNames[];

}  // namespace uvcsim
