/*
 * Takes a running Simulation through checked streams. The plain run is one stream with its summary
 * and picture; a scenario run puts an event from breakStream between two full streams and compares
 * the daemon's resources after the last with those after the first. Steps return bool and are
 * chained with &&, so the first failure ends the chain and its text in `error` reaches the caller,
 * which may put the stage's name before it. Whatever breakStream does, it must end with a host
 * plugged, a camera running and no stream open, because the next stage begins with startStream.
 */
#include "Scenarios.h"

#include <unistd.h>

#include <cstdio>

#include <hidl/HidlSupport.h>
#include <uvcbridge/WebcamProtocol.h>

namespace uvcsim {

namespace {

using ::uvcbridge::protocol::kStreamEventSlot;

void printSummary(const SimSettings& settings, const StreamSummary& summary) {
    printf("frames received: %zu (%ux%u %s)\n", summary.frames, settings.width, settings.height,
           formatName(settings.format));
    printf("frames dropped:  %llu (pattern sequences %u to %u)\n",
           static_cast<unsigned long long>(summary.dropped), summary.firstSequence,
           summary.lastSequence);
    printf("achieved rate:   %.2f fps (asked %u)\n", summary.rate, settings.fps);
    // Latencies are kept in microseconds and divided as doubles, so the fraction survives: 1500
    // prints as 1.50 ms.
    printf("latency:         min %.2f ms, median %.2f ms, max %.2f ms "
           "(the frame's time, its tick in the camera, to host reception)\n",
           double(summary.latencyMinUs) / 1000, double(summary.latencyMedianUs) / 1000,
           double(summary.latencyMaxUs) / 1000);
    if (settings.source == CameraSource::Y4m) {
        printf("camera source:   a Y4M file of %u pattern frames, looped\n", kY4mFrames);
    }
    if (settings.source == CameraSource::Gst) {
        printf("camera source:   the GStreamer pipeline \"%s\", every frame as rendered here\n",
               kGstPipeline);
    }
    // A negative luma error leaves the line out; zero is a result and is printed.
    if (summary.jpegLumaError >= 0) {
        printf("JPEG vs source:  mean difference at most %.2f (luma), %.2f (chroma) of 255\n",
               summary.jpegLumaError, summary.jpegChromaError);
    }
}

// A stream from start to stop, every frame checked.
bool checkedStream(Simulation& sim, double seconds, bool progress, FrameChecker* checker,
                   std::string* error) {
    // stopStream is reached only when receive succeeded, so it cannot replace the error that
    // receive has set.
    return sim.startStream(error) && sim.receive(seconds, checker, progress, error) &&
           sim.stopStream(error);
}

// Polls the counters up to 500 times with 10 ms between, so about 5 seconds plus the time the
// requests take.
bool waitForNodeClosed(Simulation& sim, std::string* error) {
    // The daemon closes its descriptor of the node once it has seen the stream end; the
    // scenario's next step (re-plugging) must not overtake that.
    std::string counters;
    for (int attempt = 0; attempt < 500; ++attempt) {
        // A failed request ends the wait at once with its own error; the text below the loop is
        // for a daemon that answered but never closed the node.
        if (!sim.control("counters", &counters, error)) return false;
        // rfind from position 0 can match only at the start, so this is a prefix test. The
        // counters after "open" are not looked at here.
        if (counters.rfind("open=0 ", 0) == 0) return true;
        usleep(10000);
    }
    *error = "the daemon kept the node open: " + counters;
    return false;
}

// A cable pull ends the stream but leaves the node open: the daemon still holds it, with the
// stream's buffers released, before the cable comes back.
bool waitForStreamReleased(Simulation& sim, std::string* error) {
    std::string counters;
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (!sim.control("counters", &counters, error)) return false;
        // The prefix depends on the order in which SimGadget::countersText writes the counters. It
        // ends before "stray", so "open=1 mappings=0 queued=0 done=0 stray=3" still matches.
        if (counters.rfind("open=1 mappings=0 queued=0 done=0 ", 0) == 0) return true;
        usleep(10000);
    }
    *error = "the daemon did not keep the node with the stream released: " + counters;
    return false;
}

// The order matters: the daemon must let go of the old node before it is replaced, and the host
// can plug in only once "replug-node" has the USB link served again.
bool replug(Simulation& sim, std::string* error) {
    std::string reply;
    return waitForNodeClosed(sim, error) && sim.control("replug-node", &reply, error) &&
           sim.plugHost(error);
}

// Checks that the service dropped both things a dead camera client leaves in its slot: the
// surface, asked for directly, and the callback, tested by sending a command that nobody should
// receive.
bool checkSlotsCleared(Simulation& sim, std::string* error) {
    auto service = sim.service();
    if (service == nullptr) {
        *error = "the service is not reachable";
        return false;
    }
    // A failed call and a surface that is still there both end in the same error.
    auto surface = service->getSurface(kStreamEventSlot);
    if (!surface.isOk() || surface.withDefault(nullptr) != nullptr) {
        *error = "slot 3 still holds the dead client's surface";
        return false;
    }
    // Counted before the command, since the log may already hold such lines; only a new one shows
    // that the service tried to call the dead client.
    const size_t failedCalls = sim.daemonLogCount("Failed during binder call");
    std::string reply = "<none>";
    service->sendCommand(
            kStreamEventSlot, "{}",
            [&reply](const ::android::hardware::hidl_string& text) { reply = text.c_str(); });
    if (!reply.empty() || sim.daemonLogCount("Failed during binder call") != failedCalls) {
        *error = "slot 3 still holds the dead client's callback";
        return false;
    }
    return true;
}

// Condition for receiveUntil in lateCamera: the wait is over with the first frame counted.
bool firstFrame(const FrameChecker& checker) {
    return checker.summary().frames > 0;
}

// Condition for receiveUntil after a change of camera; the checker has to be told with
// expectNewCamera first.
bool newCameraFrame(const FrameChecker& checker) {
    return checker.newCameraSeen();
}

// A host streams before any camera client is there; one comes and streams to it.
bool lateCamera(Simulation& sim, std::string* error) {
    const SimSettings& settings = sim.settings();
    FrameChecker checker = FrameChecker::forSettings(settings);
    // The camera that served the first stream is killed before the host starts, so the stream
    // opens with no client there. Only then is a new one started, and after its first frame the
    // stream runs on for half the set time.
    return sim.killCameraAndWait(error) && sim.startStream(error) && sim.startCamera(error) &&
           sim.receiveUntil(firstFrame, &checker, "a camera started late", error) &&
           sim.receive(settings.seconds / 2, &checker, false, error) && sim.stopStream(error);
}

// The scenario's event in the middle of a stream, and what brings the webcam back.
bool breakStream(Simulation& sim, const std::string& scenario, std::string* error) {
    const SimSettings& settings = sim.settings();
    // Handled before the common start below, because here the camera must be gone before the
    // stream opens.
    if (scenario == "camera-late") return lateCamera(sim, error);
    FrameChecker checker = FrameChecker::forSettings(settings);
    if (!sim.startStream(error) || !sim.receive(settings.seconds / 2, &checker, false, error)) {
        return false;
    }
    if (scenario == "stop") return sim.stopStream(error);
    if (scenario == "disconnect") {
        // No stopStream here, as the pulled cable itself ends the stream. The node stays the same
        // one, so the wait is for "open=1" and the host is plugged in again without replug.
        sim.disconnectHost();
        return waitForStreamReleased(sim, error) && sim.plugHost(error);
    }
    if (scenario == "other-node") {
        // Another video node comes and goes in mid-stream: this stream goes on.
        std::string reply;
        // The same checker goes on, so the frames before and after the event are judged as one
        // stream.
        return sim.control("other-node", &reply, error) &&
               sim.receive(settings.seconds / 2, &checker, false, error) && sim.stopStream(error);
    }
    if (scenario == "usb-state") {
        // The cable pulled on a phone: the function's disconnect and the USB state's uevent.
        std::string reply;
        sim.disconnectHost();
        return sim.control("usb-disconnected", &reply, error) &&
               waitForStreamReleased(sim, error) && sim.plugHost(error);
    }
    if (scenario == "node-lost") {
        std::string reply;
        // The node vanishes without a uevent, so the daemon's log line is the sign that it
        // noticed. replug then waits for the descriptor to close and brings a new node.
        return sim.control("lose-node", &reply, error) &&
               sim.waitForDaemonLog("UVC device is no longer present", 1, error) &&
               replug(sim, error);
    }
    if (scenario == "resize") {
        // The host commits another size: the camera's next stream is of that size.
        const FrameSize other = kFrameSizes[settings.width == kFrameSizes[0].width ? 1 : 0];
        FrameChecker resized = FrameChecker::forSettings(settings, other.width, other.height);
        // The frames of the new size go to their own checker, since the first one was made for the
        // old size.
        return sim.stopStream(error) && sim.startStream(other, error) &&
               sim.receive(settings.seconds / 2, &resized, false, error) && sim.stopStream(error);
    }
    if (scenario == "camera-killed") {
        // The slots are checked while the host's stream is still open. The camera is started again
        // at the end because the stream that follows needs one.
        return sim.killCameraAndWait(error) && checkSlotsCleared(sim, error) &&
               sim.stopStream(error) && sim.startCamera(error);
    }
    if (scenario == "camera-restart") {
        // The host's stream stays open throughout.
        checker.expectNewCamera();
        return sim.killCameraAndWait(error) && sim.startCamera(error) &&
               sim.receiveUntil(newCameraFrame, &checker, "a camera restarted", error) &&
               sim.receive(settings.seconds / 2, &checker, false, error) && sim.stopStream(error);
    }
    if (scenario == "two-cameras") {
        // The second is refused and waits; the first streams on. Once the first is gone, the
        // second streams to the open stream.
        if (!sim.startSecondCamera(error) ||
            !sim.receive(settings.seconds / 2, &checker, false, error)) {
            return false;
        }
        // Not set earlier: while both cameras ran, the frames still had to be the first one's.
        checker.expectNewCamera();
        return sim.killCameraAndWait(error) && sim.secondCameraTakesOver(error) &&
               sim.receiveUntil(newCameraFrame, &checker, "the first camera gone", error) &&
               sim.receive(settings.seconds / 2, &checker, false, error) && sim.stopStream(error);
    }
    *error = "unknown scenario " + scenario;
    // Reached by a name that parseScenario accepts but no branch above handles, so a new entry in
    // kScenarioNames needs a branch in this function.
    return false;
}

}  // namespace

// Plugs the host, streams with progress shown, then prints the summary before writing the picture,
// so the figures are out even when the file cannot be written.
bool runStream(Simulation& sim, std::string* error) {
    const SimSettings& settings = sim.settings();
    printf("%s host, %ux%u %s at %u fps for %g s\n", uvcemu::toString(settings.host),
           settings.width, settings.height, formatName(settings.format), settings.fps,
           settings.seconds);
    FrameChecker checker = FrameChecker::forSettings(settings);
    if (!sim.plugHost(error) || !checkedStream(sim, settings.seconds, true, &checker, error)) {
        return false;
    }
    printSummary(settings, checker.summary());
    if (!checker.writePng(settings.png, error)) {
        *error = "cannot write " + settings.png + ": " + *error;
        return false;
    }
    printf("picture:         %s\n", settings.png.c_str());
    return true;
}

// Each stage has its own FrameChecker, and each failure gets the stage's name put before its text.
bool runScenario(Simulation& sim, std::string* error) {
    const SimSettings& settings = sim.settings();
    printf("scenario %s: %s host, %ux%u %s at %u fps\n", settings.scenario.c_str(),
           uvcemu::toString(settings.host), settings.width, settings.height,
           formatName(settings.format), settings.fps);

    FrameChecker first = FrameChecker::forSettings(settings);
    DaemonResources before;
    // Tested before any streaming, so a missing service is reported as such and not as a failed
    // stream.
    if (sim.service() == nullptr) {
        *error = "the service is not reachable";
        return false;
    }
    // The baseline is taken after a whole stream, not before it, so whatever the daemon keeps once
    // it has streamed counts as normal.
    if (!sim.plugHost(error) || !checkedStream(sim, settings.seconds, false, &first, error) ||
        !sim.settledResources(&before, error)) {
        *error = "first stream: " + *error;
        return false;
    }
    printf("first stream: %zu frames; the daemon holds %s\n", first.summary().frames,
           before.text().c_str());

    // Only lines added during the scenario count. With 2 errors before and 3 after, errors[2] is
    // the first new one and is reported.
    const size_t errorsBefore = sim.daemonErrors().size();
    if (!breakStream(sim, settings.scenario, error)) {
        *error = settings.scenario + ": " + *error;
        return false;
    }
    // An error line means something went wrong, and a stream that ends (or a camera that comes
    // and goes) is no fault of anyone's.
    const std::vector<std::string> errors = sim.daemonErrors();
    if (errors.size() > errorsBefore) {
        *error = settings.scenario + ": the daemon logged " + errors[errorsBefore];
        return false;
    }

    FrameChecker next = FrameChecker::forSettings(settings);
    DaemonResources after;
    if (!checkedStream(sim, settings.seconds, false, &next, error) ||
        !sim.settledResources(&after, error) || !sim.waitForResources(before, error)) {
        *error = "stream after " + settings.scenario + ": " + *error;
        return false;
    }
    // Prints the text of `before`, the state that waitForResources has just been asked to see
    // again.
    printf("stream after %s: %zu frames; the daemon holds %s\n", settings.scenario.c_str(),
           next.summary().frames, before.text().c_str());
    return true;
}

}  // namespace uvcsim
