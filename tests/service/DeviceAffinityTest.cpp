// The daemon's CPU choice: which device names pin the main thread, and the pinning itself.

#include <DeviceAffinity.h>

#include <sched.h>

#include <cutils/properties.h>

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Affinity.h"
#include "LogCapture.h"
#include "TempDir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test chooses the device by writing a property file and pointing the property functions at
// it, so the result does not depend on the machine.
class DeviceAffinityTest : public ::testing::Test {
protected:
    // The chosen file outlives the fixture object. Without this reset a later test would go on
    // reading the properties of this one.
    void TearDown() override { property_set_file(nullptr); }

    // Tests call this repeatedly in a loop with the same path, so each call has to make the new
    // content count.
    void setProperties(const std::string& content) {
        property_set_file(dir.write("system.prop", content).c_str());
    }
    void setDevice(const std::string& name) {
        setProperties("ro.vendor.product.device=" + name + "\n");
    }

    uvctest::TempDir dir;
};

TEST_F(DeviceAffinityTest, OnlyTheSixNamesWholeSelectTheUpperCpus) {
    struct Case {
        std::string device;
        bool upper;
    };
    // The false rows are near misses: a name cut short, a name with one more character, another
    // case, a suffix after a dot. Since gelpa is itself the start of gelpac and gelpad, a
    // comparison by prefix would also let gelpae through.
    const Case cases[] = {
            {"farrow", true},  {"gelpa", true},    {"gelpac", true},  {"gelpad", true},
            {"farrna", true},  {"tovik", true},    {"farro", false},  {"gelp", false},
            {"tovi", false},   {"farrowx", false}, {"gelpae", false}, {"tovik2", false},
            {"Farrow", false}, {"gelpa.c", false}, {"pixel", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        setDevice(c.device);
        EXPECT_EQ(uvcbridged::isUpperCpuDevice(), c.upper);
    }
}

TEST_F(DeviceAffinityTest, CheckProductNameComparesTheWholeValue) {
    setDevice("gelpac");
    EXPECT_TRUE(uvcbridged::checkProductName("gelpac"));
    EXPECT_FALSE(uvcbridged::checkProductName("gelpa"));
    EXPECT_FALSE(uvcbridged::checkProductName("gelpacd"));
    EXPECT_FALSE(uvcbridged::checkProductName(""));
}

TEST_F(DeviceAffinityTest, UnsetPropertyMatchesNothingAndLogsNothing) {
    // In turn: no line at all, the right key without a value, and a known name under a different
    // key.
    const std::string contents[] = {"", "ro.vendor.product.device=\n",
                                    "ro.product.device=farrow\n"};
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        setProperties(content);
        // Created after the properties are set, so it sees just what the check itself logs.
        uvctest::LogCapture log;
        EXPECT_FALSE(uvcbridged::isUpperCpuDevice());
        EXPECT_THAT(log.lines(), IsEmpty());
    }
    property_set_file(dir.file("absent.prop").c_str());
    EXPECT_FALSE(uvcbridged::isUpperCpuDevice());
}

// Pins a thread of its own, so that the test's thread keeps its CPUs.
TEST_F(DeviceAffinityTest, PinsTheCallingThreadToCpusFourToSeven) {
    cpu_set_t upper;
    CPU_ZERO(&upper);
    // Bits 4 to 7 are 16 + 32 + 64 + 128 = 240, the 0xF0 of the log lines below.
    for (int cpu = 4; cpu < 8; ++cpu) CPU_SET(cpu, &upper);
    const cpu_set_t allowed = uvctest::affinityOf(0);
    cpu_set_t usable = uvctest::usableCpus();
    cpu_set_t expected;
    // The kernel cuts a requested mask down to the CPUs the thread may use: with CPUs 0 to 5
    // usable, asking for 4 to 7 leaves 4 and 5.
    CPU_AND(&expected, &usable, &upper);

    uvctest::LogCapture log;
    cpu_set_t pinned;
    std::thread([&] {
        // Pinning and reading back must happen in the same thread, because 0 stands for the
        // calling one. The join makes pinned ready to be read.
        uvcbridged::setUpperCpuAffinity();
        pinned = uvctest::affinityOf(0);
    }).join();

    if (CPU_COUNT(&expected) > 0) {
        EXPECT_TRUE(CPU_EQUAL(&pinned, &expected));
        // The line names the mask asked for, not the one obtained, so it is the same on every
        // machine.
        EXPECT_THAT(log.messages("uvcbridged"), ElementsAre("Setting thread affinity to 0xF0"));
    } else {
        // None of CPUs 4 to 7 is usable here: the kernel refuses the mask.
        EXPECT_TRUE(CPU_EQUAL(&pinned, &allowed));
        EXPECT_THAT(log.messages("uvcbridged"),
                    ElementsAre("Setting thread affinity to 0xF0",
                                "Error in the syscall setaffinity: mask=240=0xf0 err=22=0x16"));
    }
    cpu_set_t own = uvctest::affinityOf(0);
    EXPECT_TRUE(CPU_EQUAL(&own, &allowed)) << "the test's own thread moved";
}

}  // namespace
