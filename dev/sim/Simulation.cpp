/*
 * Runs a simulated webcam session: builds a private directory tree, starts the daemon and a camera
 * client as child processes, and drives an emulated USB host through the daemon's socket. start
 * must come first, then plugHost, startStream, and receive or receiveUntil; each plugHost replaces
 * the host and link that the streaming calls share. The children's progress is learned by polling
 * their logs, the file system, the control socket and /proc until a condition holds or a guard
 * time runs out. Many of these waits also end when a process exits, so the callers check that it
 * is alive before they trust the result.
 */
#include "Simulation.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <hidl/TransportOptions.h>
#include <pattern/Y4m.h>
#include <uvcemu/LinkSocket.h>

#include "FunctionTree.h"
#include "SimControl.h"

namespace uvcsim {

namespace fs = std::filesystem;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;

namespace {

// Guards against a process that never gets where it should; none of them is a measure of speed.
constexpr int kStartGuardMs = 15000;
constexpr int kSettleGuardMs = 5000;
constexpr size_t kTailLines = 30;

// mkdtemp replaces the X's in place, so it is given the string's own buffer, which then holds the
// finished path. An empty TMPDIR counts as unset. An empty result means failure.
std::string makeWorkDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/uvcbridge-sim.XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The daemon and the camera client are looked up beside this program. readlink writes no
// terminating zero, so the string is built from the returned length; if the link cannot be read,
// the current directory is used.
std::string ownBinDir() {
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return ".";
    return fs::path(std::string(self, static_cast<size_t>(length))).parent_path().string();
}

// rfind at position 0 is a prefix test: "/memfd:a" matches, "/tmp/memfd:a" does not.
bool isMemfd(const std::string& target) {
    return target.rfind("/memfd:", 0) == 0;
}

// The targets of a process's descriptors; false when the listing cannot be read.
bool readDescriptors(const std::string& fdDir, std::vector<std::string>* targets) {
    DIR* listing = opendir(fdDir.c_str());
    if (listing == nullptr) return false;
    targets->clear();
    while (const dirent* entry = readdir(listing)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX] = {};
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        targets->push_back(length > 0 ? std::string(target, static_cast<size_t>(length)) : "?");
    }
    closedir(listing);
    // readdir promises no order. Sorting lets sameAs compare two lists element by element and is
    // what set_difference requires.
    std::sort(targets->begin(), targets->end());
    return true;
}

// A daemon of a ThreadSanitizer build (built with this program) maps shadow memory as it goes.
#if UVCBRIDGE_TSAN_BUILD
constexpr bool kDaemonMapsAsItGoes = true;
#else
constexpr bool kDaemonMapsAsItGoes = false;
#endif

// Counts the mappings of /proc/PID/maps; false when it cannot be read.
bool readMappings(const std::string& mapsFile, DaemonResources* resources) {
    std::ifstream in(mapsFile);
    if (!in) return false;
    resources->mappings = 0;
    resources->namedMappings = 0;
    resources->streamBuffers = 0;
    // Set anew on each reading: the build decides for ThreadSanitizer, while AddressSanitizer is
    // recognised further down by its library among the mappings.
    resources->sanitized = kDaemonMapsAsItGoes;
    for (std::string line; std::getline(in, line);) {
        ++resources->mappings;
        // address perms offset dev inode [path]
        std::istringstream fields(line);
        std::string address, perms, offset, device, inode, path;
        // Extraction stops at a blank, so "/memfd:a (deleted)" yields "/memfd:a". An anonymous
        // mapping has no sixth field and leaves path empty; entries such as "[heap]" do count as
        // named.
        fields >> address >> perms >> offset >> device >> inode >> path;
        if (!path.empty()) ++resources->namedMappings;
        if (isMemfd(path)) ++resources->streamBuffers;
        if (path.find("libasan") != std::string::npos) resources->sanitized = true;
    }
    return true;
}

size_t countOccurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// "open=1 mappings=0 ..." holds "key=0".
bool counterIsZero(const std::string& counters, const std::string& key) {
    // The added blanks let the first and last counters match like the rest and force a whole
    // match: "done" is not found in "undone=0", nor is "done=0" in "done=05". A missing key gives
    // false.
    return (" " + counters + " ").find(" " + key + "=0 ") != std::string::npos;
}

}  // namespace

std::string DaemonResources::descriptorDifference(const DaemonResources& other) const {
    std::vector<std::string> extra;
    // Duplicates are matched one for one: {a, a, b} against {a, b} leaves one "a". The result
    // covers one direction only, so a full comparison needs a second call with the sides swapped.
    std::set_difference(descriptorTargets.begin(), descriptorTargets.end(),
                        other.descriptorTargets.begin(), other.descriptorTargets.end(),
                        std::back_inserter(extra));
    std::string text;
    for (const std::string& target : extra) text += (text.empty() ? "" : ", ") + target;
    return text.empty() ? "none" : text;
}

// A descriptor closed while the listing was read shows as "?": a reading taken while something
// opens or closes one (the sanitizer reading its own files too) does not match the next.
bool DaemonResources::sameAs(const DaemonResources& other) const {
    return *this == other && descriptorTargets == other.descriptorTargets &&
           std::find(descriptorTargets.begin(), descriptorTargets.end(), "?") ==
                   descriptorTargets.end();
}

std::string DaemonResources::text() const {
    return std::to_string(descriptors) + " descriptors, " + std::to_string(mappings) +
           " mappings (" + std::to_string(namedMappings) + " named" +
           (sanitized ? ", sanitizer heap not compared" : "") + "), " +
           std::to_string(streamBuffers) + " of both on stream buffers, node " + node;
}

Simulation::Simulation(const SimSettings& settings) : mSettings(settings) {}

Simulation::~Simulation() {
    // This process's ends of the connections go first, then the cameras, then the daemon they talk
    // to. The directory goes last because the children's logs and sockets lie in it.
    mService.clear();
    mHost.reset();
    mLink.reset();
    if (mSecondCamera) mSecondCamera->stop();
    if (mCamera) mCamera->stop();
    if (mDaemon) mDaemon->stop();
    if (!mWorkDir.empty()) {
        // The error_code overload reports a failed removal without throwing, which would end the
        // program if it escaped a destructor.
        std::error_code ignored;
        fs::remove_all(mWorkDir, ignored);
    }
}

// Tries the condition every 10 ms. Only the sleeps count towards guardMs, so a slow condition
// stretches the wait: 5000 ms means up to 500 sleeps plus the time spent in done.
bool Simulation::waitUntil(const std::function<bool()>& done, int guardMs) const {
    constexpr int kStepMs = 10;
    for (int waited = 0; waited < guardMs; waited += kStepMs) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    // One last try after the final sleep; it also means the condition is tested once when guardMs
    // is 0.
    return done();
}

// Callers use this after a wait that a dead daemon may have ended, so that the error tells how the
// daemon ended and not merely that something did not happen.
bool Simulation::daemonAlive(std::string* error) {
    if (mDaemon && mDaemon->running()) return true;
    *error = "uvcbridged-sim " + (mDaemon ? mDaemon->endText() : std::string("did not start"));
    return false;
}

bool Simulation::start(std::string* error) {
    mWorkDir = makeWorkDir();
    mBinDir = ownBinDir();
    // Checked before the first use of path, which with an empty mWorkDir would name entries
    // directly under the root directory.
    if (mWorkDir.empty()) {
        *error = "cannot make a temporary directory";
        return false;
    }
    for (const char* dir : {"run", "dev", "sys"}) fs::create_directories(path(dir));
    std::ofstream(path("properties")).close();
    if (!writeFunctionTree(path("configfs/uvc.0"), mSettings.format, frameInterval(mSettings),
                           error)) {
        return false;
    }
    // Written before the camera client is launched, since the client gets this file's name on its
    // command line.
    if (mSettings.source == CameraSource::Y4m &&
        !uvcbridge::pattern::writePatternY4m(path("camera.y4m"), kY4mFrames, mSettings.width,
                                             mSettings.height, mSettings.fps, error)) {
        return false;
    }

    ::android::hardware::TransportOptions transport =
            ::android::hardware::defaultTransportOptions();
    // Points this process at the same run directory that the daemon and camera get as
    // --runtime-dir. It has to be set before service makes its first lookup.
    transport.runtimeDir = path("run");
    ::android::hardware::setTransportOptions(transport);

    const std::string daemon = mBinDir + "/uvcbridged-sim";
    mDaemon = std::make_unique<ChildProcess>(
            "uvcbridged-sim",
            std::vector<std::string>{daemon, "--runtime-dir", path("run"), "--uvc-function",
                                     path("configfs/uvc.0"), "--dev-dir", path("dev"),
                                     "--sysfs-video4linux", path("sys"), "--property-file",
                                     path("properties"), "--usb-link", path("usb-link"),
                                     "--sim-control", path("control"), "--log-level", "debug"},
            path("uvcbridged-sim.log"));
    if (!daemonAlive(error)) return false;
    // The control socket's path appearing is taken as the sign that the daemon is up. The wait
    // also ends when the daemon exits, so `up` means something only after the daemonAlive check
    // below.
    const bool up = waitUntil([&] { return fs::exists(path("control")) || !mDaemon->running(); },
                              kStartGuardMs);
    if (!daemonAlive(error)) return false;
    if (!up) {
        *error = "uvcbridged-sim did not open its control socket";
        return false;
    }
    return startCamera(error);
}

std::unique_ptr<ChildProcess> Simulation::launchCamera(std::string* error) {
    const std::string camera = mBinDir + "/uvcbridge-camera";
    // Tested up front so that a client that was not built gives a message naming the target to
    // build.
    if (access(camera.c_str(), X_OK) != 0) {
        *error = "no camera client at " + camera + " (build the target uvcbridge-camera)";
        return nullptr;
    }
    // Numbers the log files from 1, so each client launched in this run has its own log.
    ++mCameraCount;
    std::string source = "pattern";
    if (mSettings.source == CameraSource::Y4m) source = "y4m:" + path("camera.y4m");
    if (mSettings.source == CameraSource::Gst) source = std::string("gst:") + kGstPipeline;
    return std::make_unique<ChildProcess>(
            "uvcbridge-camera",
            std::vector<std::string>{camera, "--source", source, "--runtime-dir", path("run")},
            path("uvcbridge-camera-" + std::to_string(mCameraCount) + ".log"));
}

// Any earlier client object is replaced, and mCamera is null if the launch fails.
bool Simulation::startCamera(std::string* error) {
    mCamera = launchCamera(error);
    return mCamera != nullptr && waitForRegistration(mCamera.get(), error);
}

bool Simulation::waitForRegistration(ChildProcess* camera, std::string* error) {
    // The log keeps old lines, so the wait is for a running total: the first camera needs one
    // registration line, its successor two. Call this once for each expected registration or the
    // count drifts. The blank at the end of the text keeps client 30 from matching.
    if (!waitForDaemonLog("Registering client 3 ", ++mRegistrations, error)) return false;
    // The client may have registered and then exited; the log line alone would not show that.
    if (!camera->running()) {
        *error = "uvcbridge-camera " + camera->endText();
        return false;
    }
    return true;
}

bool Simulation::startSecondCamera(std::string* error) {
    mSecondCamera = launchCamera(error);
    if (mSecondCamera == nullptr) return false;
    // The refusal names the process, so one occurrence is enough and no running count is kept.
    // mRegistrations stays as it is because a refused client has not registered.
    const std::string refusal = "refused for process " + std::to_string(mSecondCamera->pid());
    if (!waitForDaemonLog(refusal, 1, error)) return false;
    ChildProcess* second = mSecondCamera.get();
    const bool said = waitUntil(
            [second] {
                // The client's own log is checked as well as the daemon's. An exit also ends the
                // wait, which is why running is tested below before `said`.
                return second->log().find("holds slot 3") != std::string::npos ||
                       !second->running();
            },
            kStartGuardMs);
    if (!second->running()) {
        *error = "the second uvcbridge-camera " + second->endText() + ": " + second->logTail(5);
        return false;
    }
    if (!said) {
        *error = "the second uvcbridge-camera did not say that slot 3 is held: " +
                 second->logTail(5);
        return false;
    }
    return true;
}

bool Simulation::killCameraAndWait(std::string* error) {
    killCamera();
    // As with registrations, the total is awaited: the second kill needs two such lines, since the
    // first is still in the log.
    return waitForDaemonLog("Service died for 3", ++mCameraDeaths, error);
}

bool Simulation::secondCameraTakesOver(std::string* error) {
    if (mSecondCamera == nullptr) {
        *error = "no second camera client";
        return false;
    }
    // The move destroys the old client's object and leaves mSecondCamera null, so another second
    // camera can be started later. The new holder's registration is counted like any other.
    mCamera = std::move(mSecondCamera);
    return waitForRegistration(mCamera.get(), error);
}

void Simulation::killCamera() {
    // SIGKILL cannot be caught, so the client gets no chance to sign off and the daemon has to
    // notice the death itself.
    if (mCamera) mCamera->kill(SIGKILL);
}

std::unique_ptr<uvcemu::UsbHost> Simulation::makeHost(
        std::shared_ptr<uvcemu::GadgetLink> link) const {
    uvcemu::FunctionDescription function;
    std::string ignored;
    // Reads the function tree that start wrote and the daemon was started with, so both sides work
    // from the same description.
    uvcemu::readFunctionDescription(mWorkDir + "/configfs/uvc.0", &function, &ignored);
    return uvcemu::makeHost(mSettings.host, std::move(link), function);
}

bool Simulation::plugHost(std::string* error) {
    // The old connection is dropped before a new one is attempted.
    mHost.reset();
    mLink.reset();
    std::shared_ptr<uvcemu::GadgetLink> socketLink;
    std::string linkError;
    waitUntil(
            [&] {
                // Retried until the daemon accepts the connection or exits; linkError ends up
                // holding the last attempt's reason.
                socketLink = uvcemu::connectLink(path("usb-link"), &linkError);
                return socketLink != nullptr || !mDaemon->running();
            },
            kStartGuardMs);
    if (!daemonAlive(error)) return false;
    if (socketLink == nullptr) {
        *error = "cannot connect to the USB link: " + linkError;
        return false;
    }
    // The host talks through this recorder, which gives receive the link's last frame to check the
    // host's copy against.
    mLink = std::make_shared<RecordingLink>(socketLink);
    mHost = makeHost(mLink);

    uvcemu::HostResult result = mHost->enumerate();
    if (result.ok()) result = mHost->openCamera();
    if (!result.ok()) {
        *error = std::string(mHost->name()) + " host cannot open the webcam (" +
                 uvcemu::toString(result.status) + "): " + result.failure;
        return false;
    }
    return true;
}

bool Simulation::startStream(std::string* error) {
    return startStream(FrameSize{mSettings.width, mSettings.height}, error);
}

bool Simulation::startStream(FrameSize size, std::string* error) {
    int frameIndex = 0;
    for (size_t i = 0; i < std::size(kFrameSizes); ++i) {
        if (kFrameSizes[i].width == size.width && kFrameSizes[i].height == size.height) {
            // Frame indexes start at 1 in the order of kFrameSizes, so 1280x720 is 2. A size that
            // is not in the table leaves 0.
            frameIndex = static_cast<int>(i) + 1;
        }
    }
    uvcemu::HostResult result = mHost->negotiate(1, frameIndex, frameInterval(mSettings));
    if (result.ok()) result = mHost->start();
    if (!result.ok()) {
        *error = std::string(mHost->name()) + " host cannot start the stream (" +
                 uvcemu::toString(result.status) + "): " + result.failure;
        return false;
    }
    return true;
}

bool Simulation::receive(double seconds, FrameChecker* checker, bool progress, std::string* error) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const int64_t begin = monotonicUs();
    const int64_t end = begin + static_cast<int64_t>(seconds * 1e6);
    int64_t nextProgress = begin + 1000000;
    size_t frames = 0;
    // The time is looked at only between frames, so a run may outlast `seconds` by the wait for
    // its last frame.
    while (monotonicUs() < end) {
        std::vector<uvcemu::ReceivedFrame> received;
        uvcemu::HostResult result = mHost->receiveFrames(1, &received);
        if (!result.ok()) {
            *error = "after " + std::to_string(frames) + " frames the host got no good frame (" +
                     uvcemu::toString(result.status) + "): " + result.failure;
            return false;
        }
        if (!checker->check(received.front().bytes, mLink->lastFrame(), error)) return false;
        ++frames;
        const int64_t now = monotonicUs();
        if (progress && now >= nextProgress) {
            // Advancing by a fixed second keeps the reports on an even grid. After a 3 s stall,
            // the next few frames each print a line until the grid has caught up.
            nextProgress += 1000000;
            printf("%s  %4.1f s  %zu frames checked, %.1f fps%s", terminal ? "\r" : "",
                   double(now - begin) / 1e6, frames, checker->summary().rate,
                   terminal ? "" : "\n");
            fflush(stdout);
        }
    }
    if (progress && terminal) printf("\n");
    // Each pass of the loop either counts a frame or returns, so this is reached only when the
    // time was up before the first pass, as with `seconds` at 0.
    if (frames == 0) {
        *error = "no frame arrived";
        return false;
    }
    return true;
}

bool Simulation::receiveUntil(const std::function<bool(const FrameChecker&)>& arrived,
                              FrameChecker* checker, const std::string& what, std::string* error) {
    const auto timeout = mHost->requestTimeout();
    // The limit applies to each frame request, and a frame that does not satisfy `arrived` leads
    // to a new request. The previous timeout is put back below on success and failure alike.
    mHost->setRequestTimeout(std::chrono::seconds(60));
    const int64_t begin = monotonicUs();
    bool ok = true;
    // If the condition holds at the start, no frame is received at all.
    while (ok && !arrived(*checker)) {
        std::vector<uvcemu::ReceivedFrame> received;
        uvcemu::HostResult result = mHost->receiveFrames(1, &received);
        if (!result.ok()) {
            *error = "no frame came in 60 s after " + what + " (" +
                     uvcemu::toString(result.status) + "): " + result.failure;
            ok = false;
        } else {
            ok = checker->check(received.front().bytes, mLink->lastFrame(), error);
        }
    }
    mHost->setRequestTimeout(timeout);
    if (ok) printf("%s: frames again after %.0f ms\n", what.c_str(), (monotonicUs() - begin) / 1e3);
    return ok;
}

bool Simulation::stopStream(std::string* error) {
    uvcemu::HostResult result = mHost->stop();
    if (!result.ok()) {
        *error = std::string("the host cannot stop the stream: ") + result.failure;
        return false;
    }
    return true;
}

void Simulation::disconnectHost() {
    if (mHost) mHost->disconnect();
}

bool Simulation::control(const std::string& request, std::string* reply, std::string* error) {
    if (!askControl(path("control"), request, reply, error)) return false;
    // A refusal arrives as an ordinary reply that starts with "error:"; it is turned into a
    // failure here, and `reply` keeps its text.
    if (reply->rfind("error:", 0) == 0) {
        *error = "uvcbridged-sim refused '" + request + "': " + *reply;
        return false;
    }
    return true;
}

bool Simulation::readResources(DaemonResources* resources, std::string* error) {
    const std::string proc = "/proc/" + std::to_string(mDaemon->pid());
    if (!readDescriptors(proc + "/fd", &resources->descriptorTargets) ||
        !readMappings(proc + "/maps", resources)) {
        *error = "cannot read " + proc;
        return false;
    }
    resources->descriptors = static_cast<int>(resources->descriptorTargets.size());
    // Adds the memfd descriptors to the memfd mappings that readMappings counted from 0, so a
    // buffer that is both open and mapped counts twice. Zero therefore means neither kind is left.
    resources->streamBuffers += static_cast<int>(std::count_if(
            resources->descriptorTargets.begin(), resources->descriptorTargets.end(), isMemfd));
    // Asked for after /proc has been read, so this request's own connection is not in the
    // descriptor list.
    return control("counters", &resources->node, error);
}

bool Simulation::settledResources(DaemonResources* resources, std::string* error) {
    std::string failure;
    const bool settled = waitUntil(
            [&] {
                // Cleared on each try, so the error text reports only what went wrong in the last
                // one.
                failure.clear();
                DaemonResources again;
                return readResources(resources, &failure) &&
                       counterIsZero(resources->node, "mappings") &&
                       counterIsZero(resources->node, "queued") &&
                       counterIsZero(resources->node, "done") && resources->streamBuffers == 0 &&
                       readResources(&again, &failure) && again.sameAs(*resources);
            },
            kSettleGuardMs);
    if (!daemonAlive(error)) return false;
    if (!settled) {
        *error = "the daemon still holds the stream's buffers after it: " + resources->text() +
                 (failure.empty() ? "" : " (" + failure + ")");
        return false;
    }
    return true;
}

bool Simulation::waitForResources(const DaemonResources& expected, std::string* error) {
    DaemonResources now;
    const bool same = waitUntil(
            [&] {
                std::string ignored;
                // Uses ==, which leaves out the descriptor targets: a socket's target carries an
                // inode number that differs for each new connection, so only the counts can be
                // expected to return. The targets serve the error text below.
                return readResources(&now, &ignored) && now == expected;
            },
            kSettleGuardMs);
    if (!daemonAlive(error)) return false;
    if (!same) {
        *error = "the daemon holds " + now.text() + "; after the first stream it held " +
                 expected.text() + " (descriptors now held: " + now.descriptorDifference(expected) +
                 "; no longer held: " + expected.descriptorDifference(now) + ")";
        return false;
    }
    return true;
}

std::vector<std::string> Simulation::daemonErrors() const {
    std::vector<std::string> errors;
    if (!mDaemon) return errors;
    std::istringstream lines(mDaemon->log());
    for (std::string line; std::getline(lines, line);) {
        // "TAG P date time pid tid message", P the priority's letter.
        const size_t space = line.find(' ');
        // For "TAG E ..." the first blank is at 3, the letter at 4 and the next blank at 5. The
        // length test keeps both lookups inside the line, and lines of another shape are passed
        // over.
        if (space != std::string::npos && space + 2 < line.size() && line[space + 2] == ' ' &&
            (line[space + 1] == 'E' || line[space + 1] == 'F')) {
            errors.push_back(line);
        }
    }
    return errors;
}

size_t Simulation::daemonLogCount(const std::string& text) const {
    // Counts over the log as it stands now, from its beginning; 0 before a daemon exists.
    return mDaemon ? countOccurrences(mDaemon->log(), text) : 0;
}

bool Simulation::waitForDaemonLog(const std::string& text, size_t count, std::string* error) {
    const bool seen = waitUntil(
            [&] { return daemonLogCount(text) >= count || !mDaemon->running(); }, kStartGuardMs);
    if (!daemonAlive(error)) return false;
    if (!seen) {
        *error = "the daemon never logged \"" + text + "\"";
        return false;
    }
    return true;
}

::android::sp<ICameraDesktop> Simulation::service() {
    // A failed lookup leaves mService null, so the next call tries again; a found service is kept
    // until the destructor clears it.
    if (mService == nullptr) mService = ICameraDesktop::tryGetService("default", false);
    return mService;
}

std::string Simulation::logTails() const {
    std::string text;
    // A second camera still waiting for the slot is not included; after secondCameraTakesOver it
    // is mCamera and is.
    for (const ChildProcess* child : {mDaemon.get(), mCamera.get()}) {
        if (child == nullptr) continue;
        text += "---- last lines of " + child->name() + " (" + child->logPath() + ") ----\n";
        text += child->logTail(kTailLines);
        // Ends a tail that was cut off mid-line, so that the next heading starts on a line of its
        // own.
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    return text;
}

}  // namespace uvcsim
