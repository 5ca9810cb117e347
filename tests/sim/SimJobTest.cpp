// The main job end to end: uvcbridge-sim runs the simulation daemon and the camera client as
// processes and must pass for every format and size, for each host, and for each scenario that
// ends a stream badly and then needs the daemon clean for the next.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

using uvctest::TempDir;

struct JobResult {
    int exitCode = -1;
    std::string output;
};

JobResult runJob(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), UVCBRIDGE_SIM_PATH);
    uvcsim::ChildProcess job("uvcbridge-sim", args, dir.path() + "/job.log");
    JobResult result;
    result.exitCode = job.wait();
    result.output = job.log();
    return result;
}

bool isPng(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    in.read(magic, sizeof(magic));
    return in && std::string(magic, sizeof(magic)) == "\x89PNG\r\n\x1a\n";
}

struct StreamCase {
    const char* host;
    const char* format;
    const char* size;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.host << " " << c.format << " " << c.size;
}

std::string caseName(const StreamCase& c) {
    std::string name = std::string(c.host) + "_" + c.format + "_" + c.size;
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

class SimStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SimStreamTest, EveryFrameIsThePattern) {
    const StreamCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string png = dir.path() + "/frame.png";
    const JobResult result = runJob(dir, {"--host", c.host, "--format", c.format, "--size", c.size,
                                          "--fps", "10", "--seconds", "1", "--png", png});
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("uvcbridge-sim: PASS")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("frames received: ")) << result.output;
    EXPECT_TRUE(isPng(png)) << result.output;
}

const StreamCase kStreamCases[] = {
        {"linux", "yuyv", "640x480"},    {"linux", "yuyv", "1280x720"},
        {"linux", "yuyv", "1920x1080"},  {"linux", "nv12", "640x480"},
        {"linux", "nv12", "1280x720"},   {"linux", "nv12", "1920x1080"},
        {"linux", "mjpeg", "640x480"},   {"linux", "mjpeg", "1280x720"},
        {"linux", "mjpeg", "1920x1080"}, {"windows", "yuyv", "1280x720"},
        {"macos", "mjpeg", "1280x720"},
};

INSTANTIATE_TEST_SUITE_P(Streams, SimStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return caseName(info.param);
                         });

// GStreamer's videotestsrc as the camera, for every format and size the host commits: every
// frame the host gets is the one the pipeline makes at that size, as the daemon converts it
// (YUYV) or the camera encodes it (MJPEG).
class SimGstStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SimGstStreamTest, EveryFrameIsThePipelines) {
    const StreamCase& c = GetParam();
    TempDir dir;
    const JobResult result =
            runJob(dir, {"--source", "gst", "--host", c.host, "--format", c.format, "--size",
                         c.size, "--fps", "10", "--seconds", "1", "--png", dir.path() + "/f.png"});
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("camera source:   the GStreamer pipeline"))
            << result.output;
    EXPECT_NE(std::string::npos, result.output.find("uvcbridge-sim: PASS")) << result.output;
}

const StreamCase kGstStreamCases[] = {
        {"linux", "yuyv", "640x480"},    {"linux", "yuyv", "1280x720"},
        {"linux", "yuyv", "1920x1080"},  {"linux", "nv12", "640x480"},
        {"linux", "nv12", "1280x720"},   {"linux", "nv12", "1920x1080"},
        {"linux", "mjpeg", "640x480"},   {"linux", "mjpeg", "1280x720"},
        {"linux", "mjpeg", "1920x1080"},
};

INSTANTIATE_TEST_SUITE_P(Streams, SimGstStreamTest, ::testing::ValuesIn(kGstStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return caseName(info.param);
                         });

class SimScenarioTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SimScenarioTest, NextStreamWorksAndTheDaemonIsClean) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const JobResult result =
            runJob(dir, {"--scenario", GetParam(), "--size", "640x480", "--fps", "15", "--seconds",
                         "1", "--png", dir.path() + "/frame.png"});
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("uvcbridge-sim: PASS")) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimScenarioTest,
                         ::testing::Values("stop", "disconnect", "other-node", "usb-state",
                                           "node-lost", "camera-killed", "camera-late",
                                           "camera-restart", "two-cameras", "resize"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// A raw camera recording and a host that picks MJPEG: the camera client encodes the file's
// frames, and every frame the host gets must decode near the file's.
TEST(SimJobTest, RawY4mSourceServesAnMjpegHost) {
    for (const char* size : {"640x480", "1920x1080"}) {
        TempDir dir;
        const JobResult result =
                runJob(dir, {"--source", "y4m", "--format", "mjpeg", "--size", size, "--fps", "15",
                             "--seconds", "1", "--png", dir.path() + "/frame.png"});
        EXPECT_EQ(0, result.exitCode) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("JPEG vs source:  mean difference"))
                << result.output;
        EXPECT_NE(std::string::npos, result.output.find("uvcbridge-sim: PASS")) << result.output;
    }
}

// The host commits another size and then the first again: the pipeline starts over with the
// new caps each time, and every frame is the pipeline's at that size.
TEST(SimJobTest, AGstSourceFollowsTheSizeTheHostCommits) {
    TempDir dir;
    const JobResult result = runJob(
            dir, {"--source", "gst", "--scenario", "resize", "--format", "mjpeg", "--size",
                  "640x480", "--fps", "15", "--seconds", "1", "--png", dir.path() + "/f.png"});
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("uvcbridge-sim: PASS")) << result.output;
}

TEST(SimJobTest, RefusesASizeTheGadgetDoesNotOffer) {
    TempDir dir;
    const JobResult result = runJob(dir, {"--size", "800x600"});
    EXPECT_EQ(2, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("invalid value '800x600'")) << result.output;
}

}  // namespace
