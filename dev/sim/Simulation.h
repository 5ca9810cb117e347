#pragma once

// One run of the simulation: a temporary gadget function, runtime and device directories; the
// simulation daemon and the camera client as processes; and an emulated USB host that opens the
// webcam through the daemon's USB link socket and checks every frame it receives.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <uvcemu/UsbHost.h>

#include "ChildProcess.h"
#include "FrameCheck.h"
#include "RecordingLink.h"
#include "SimSettings.h"

namespace uvcsim {

// What the daemon holds, as far as a leak would show.
struct DaemonResources {
    int descriptors = 0;                         // entries of /proc/PID/fd
    std::vector<std::string> descriptorTargets;  // what they point to, sorted
    int mappings = 0;                            // lines of /proc/PID/maps
    int namedMappings = 0;  // those with a path: files, and the memfd buffers of frames and node
    // Descriptors and mappings of memfds: a stream's buffers (the node's and the frames'), which
    // the daemon lets go of once the stream has ended and the camera has dropped its producer.
    int streamBuffers = 0;
    // AddressSanitizer's allocator maps its heap piece by piece as it grows and keeps it, so a
    // sanitized daemon's anonymous mappings say nothing about leaks.
    bool sanitized = false;
    std::string node;  // the emulated node's counters, as the control socket tells them

    bool operator==(const DaemonResources& other) const {
        return descriptors == other.descriptors && namedMappings == other.namedMappings &&
               (sanitized || mappings == other.mappings) && node == other.node;
    }
    // Equal, down to every descriptor's target, all of which could be read: two readings of a
    // daemon at rest.
    bool sameAs(const DaemonResources& other) const;
    std::string text() const;
    // The descriptor targets one holds and the other does not, for the failure text.
    std::string descriptorDifference(const DaemonResources& other) const;
};

class Simulation {
public:
    explicit Simulation(const SimSettings& settings);
    // Stops both processes and removes the temporary directories.
    ~Simulation();

    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Each step returns false with `error` set when it fails.

    // Writes the function tree and starts the daemon and a camera client.
    bool start(std::string* error);
    // Starts a new camera client and waits until it holds slot 3.
    bool startCamera(std::string* error);
    // Starts a second camera client while the first holds slot 3, and waits until the daemon has
    // refused it the slot and it has said so.
    bool startSecondCamera(std::string* error);
    // Kills the camera client that holds slot 3 and waits until the daemon has seen it die.
    bool killCameraAndWait(std::string* error);
    // With the first camera client gone, the second takes slot 3 (it waits for that); it is the
    // camera from then on.
    bool secondCameraTakesOver(std::string* error);
    void killCamera();

    // Connects a new host to the USB link and enumerates and opens the webcam.
    bool plugHost(std::string* error);
    // Negotiates the chosen format, size and rate and starts streaming.
    bool startStream(std::string* error);
    // The same at another of the function's sizes.
    bool startStream(FrameSize size, std::string* error);
    // Receives and checks frames for `seconds`; with `progress`, a line each second.
    bool receive(double seconds, FrameChecker* checker, bool progress, std::string* error);
    // Receives and checks frames until `arrived` holds of the checker, for up to 60 s, and prints
    // how long that took after `what`.
    bool receiveUntil(const std::function<bool(const FrameChecker&)>& arrived,
                      FrameChecker* checker, const std::string& what, std::string* error);
    bool stopStream(std::string* error);
    void disconnectHost();

    // Asks the daemon's control socket ("counters", "lose-node", "replug-node").
    bool control(const std::string& request, std::string* reply, std::string* error);

    // Waits until the daemon has let go of what the last stream held (no buffer mapped, queued or
    // done on the node, no buffer of the node or of the frames left) and is at rest (two readings
    // alike), and returns what it holds. What it holds then does not depend on how many buffers
    // the stream's pace made it allocate.
    bool settledResources(DaemonResources* resources, std::string* error);
    // Waits until the daemon holds exactly `expected` (a guard ends the wait).
    bool waitForResources(const DaemonResources& expected, std::string* error);
    // Waits for the daemon's log to hold `text` at least `count` times.
    bool waitForDaemonLog(const std::string& text, size_t count, std::string* error);
    size_t daemonLogCount(const std::string& text) const;
    // The daemon's error and fatal lines so far.
    std::vector<std::string> daemonErrors() const;

    // The service the daemon hosts, as a client in this process sees it. Looked up once, so
    // that the daemon's count of descriptors includes this client's connection from then on.
    ::android::sp<::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop> service();

    // The last lines of both processes' logs.
    std::string logTails() const;

    const SimSettings& settings() const { return mSettings; }

private:
    std::string path(const std::string& name) const { return mWorkDir + "/" + name; }
    bool waitUntil(const std::function<bool()>& done, int guardMs) const;
    bool daemonAlive(std::string* error);
    bool readResources(DaemonResources* resources, std::string* error);
    std::unique_ptr<uvcemu::UsbHost> makeHost(std::shared_ptr<uvcemu::GadgetLink> link) const;
    std::unique_ptr<ChildProcess> launchCamera(std::string* error);
    // Waits for the daemon's next slot-3 registration, which must be `camera`'s.
    bool waitForRegistration(ChildProcess* camera, std::string* error);

    const SimSettings mSettings;
    std::string mWorkDir;
    std::string mBinDir;
    std::unique_ptr<ChildProcess> mDaemon;
    std::unique_ptr<ChildProcess> mCamera;
    std::unique_ptr<ChildProcess> mSecondCamera;  // refused slot 3, waiting for it
    int mCameraCount = 0;
    size_t mRegistrations = 0;  // slot 3 registrations the daemon has logged so far
    size_t mCameraDeaths = 0;
    std::shared_ptr<RecordingLink> mLink;
    std::unique_ptr<uvcemu::UsbHost> mHost;
    ::android::sp<::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop> mService;
};

}  // namespace uvcsim
