// uvcbridgectl: a client of the desktop camera service in a process of its own. It sends one
// command to a slot, or takes a slot and prints the commands that reach it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <android/log.h>
#include <cmdline/CommandLine.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <unistd.h>
#include <utils/StrongPointer.h>
#include <uvcbridge/Logging.h>
#include <uvcbridge/ServiceAccess.h>
#include <uvcbridge/WebcamProtocol.h>

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::TransportOptions;
using ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::CommandDelivery;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using ::uvcbridge::logging::printLine;

const char kUsage[] =
        "Usage: uvcbridgectl [--runtime-dir DIR] send SLOT TEXT\n"
        "       uvcbridgectl [--runtime-dir DIR] listen SLOT [--reply TEXT]\n"
        "       uvcbridgectl --help\n"
        "\n"
        "  send SLOT TEXT     send TEXT to the client in SLOT and print its reply\n"
        "  listen SLOT        take SLOT and print each command that arrives, one a line,\n"
        "                     until stopped; ends with status 1 when the daemon goes away\n"
        "  --reply TEXT       what listen answers (default: empty)\n"
        "  --runtime-dir DIR  the transport's runtime directory (default:\n"
        "                     $UVCBRIDGE_RUNTIME_DIR, else /run/uvcbridge)\n"
        "\n"
        "SLOT is one of the service's slots, 0 to 7; slot 4 is the webcam controller's, which\n"
        "no other process may listen on. A send ends with status 1 when no client holds the\n"
        "slot, and when its client does not answer (it died, or took longer than the daemon's\n"
        "call time-out; the reply it prints is then the service's empty one).\n";

struct Request {
    enum class Action { Send, Listen };
    Action action = Action::Send;
    std::string runtimeDir;
    ClientType slot = ClientType::CLIENT_0;
    std::string text;  // the command sent, or the reply of a listener
};

using ::uvcbridge::cmdline::ParseResult;

constexpr int kSlotCount = 8;

bool parseSlot(const std::string& word, ClientType* slot) {
    if (word.size() != 1 || word[0] < '0' || word[0] >= '0' + kSlotCount) return false;
    *slot = static_cast<ClientType>(word[0] - '0');
    return true;
}

ParseResult parseOptions(int argc, char* argv[], Request* request, std::string* error,
                         int* action) {
    const std::vector<uvcbridge::cmdline::Option> options = {
            uvcbridge::cmdline::helpOption(),
            uvcbridge::cmdline::valueOption(
                    "runtime-dir",
                    [request](const std::string& dir, std::string* error) {
                        if (dir.empty()) *error = "option '--runtime-dir' needs a directory";
                        request->runtimeDir = dir;
                        return !dir.empty();
                    }),
    };
    return uvcbridge::cmdline::parse(argc, argv, options, error, action);
}

// After "listen SLOT" (argv[0] is SLOT): [--reply TEXT].
ParseResult parseListenOptions(int argc, char* argv[], Request* request, std::string* error) {
    const std::vector<uvcbridge::cmdline::Option> options = {uvcbridge::cmdline::valueOption(
            "reply", [request](const std::string& text, std::string*) {
                request->text = text;
                return true;
            })};
    int rest = 0;
    const ParseResult result = uvcbridge::cmdline::parse(argc, argv, options, error, &rest);
    if (result == ParseResult::Run && rest < argc) {
        *error = "unexpected argument '" + std::string(argv[rest]) + "'";
        return ParseResult::Error;
    }
    return result;
}

// The operands from argv[first]: send SLOT TEXT, or listen SLOT [--reply TEXT].
ParseResult parseAction(int argc, char* argv[], int first, Request* request, std::string* error) {
    int next = first;
    auto take = [&](const char* what, std::string* word) {
        if (next == argc) {
            *error = std::string("missing ") + what;
            return false;
        }
        *word = argv[next++];
        return true;
    };
    std::string action;
    if (!take("the action, send or listen", &action)) return ParseResult::Error;
    if (action != "send" && action != "listen") {
        *error = "unknown action '" + action + "'";
        return ParseResult::Error;
    }
    request->action = action == "send" ? Request::Action::Send : Request::Action::Listen;

    std::string slot;
    if (!take("SLOT", &slot)) return ParseResult::Error;
    if (!parseSlot(slot, &request->slot)) {
        *error = "no slot '" + slot + "': the service has slots 0 to 7";
        return ParseResult::Error;
    }
    if (request->action == Request::Action::Listen &&
        request->slot == ::uvcbridge::protocol::kControllerSlot) {
        *error = "slot 4 belongs to the webcam controller: the service refuses other listeners";
        return ParseResult::Error;
    }

    if (request->action == Request::Action::Listen) {
        return parseListenOptions(argc - (next - 1), argv + (next - 1), request, error);
    }
    if (!take("TEXT", &request->text)) return ParseResult::Error;
    if (next < argc) {
        *error = "unexpected argument '" + std::string(argv[next]) + "'";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

ParseResult parseCommandLine(int argc, char* argv[], Request* request, std::string* error) {
    int action = 0;
    const ParseResult result = parseOptions(argc, argv, request, error, &action);
    return result == ParseResult::Run ? parseAction(argc, argv, action, request, error) : result;
}

sp<ICameraDesktop> connect() {
    const std::string refusal = ::uvcbridge::runtimeDirRefusal(
            ::android::hardware::getTransportOptions().runtimeDir,
            ::android::hardware::serviceSocketName(ICameraDesktop::descriptor, "default"));
    if (!refusal.empty()) {
        printLine(stderr, ANDROID_LOG_ERROR, "%s", refusal.c_str());
        return nullptr;
    }
    sp<ICameraDesktop> service = ICameraDesktop::tryGetService("default", false);
    if (service == nullptr) {
        printLine(stderr, ANDROID_LOG_ERROR, "cannot reach the service \"default\" in %s",
                  ::android::hardware::getTransportOptions().runtimeDir.c_str());
    }
    return service;
}

// A reply or a command, as it is.
void printText(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

int send(const Request& request) {
    sp<ICameraDesktop> service = connect();
    if (service == nullptr) return 1;
    CommandDelivery delivery = CommandDelivery::NO_CLIENT;
    std::string reply;
    Return<void> status = service->deliverCommand(
            request.slot, request.text, [&](CommandDelivery delivered, const hidl_string& text) {
                delivery = delivered;
                reply = text.str();
            });
    if (!status.isOk()) {
        printLine(stderr, ANDROID_LOG_ERROR, "deliverCommand failed: %s",
                  status.description().c_str());
        return 1;
    }
    const int slot = static_cast<int>(request.slot);
    switch (delivery) {
        case CommandDelivery::ANSWERED:
            printText(reply);
            return 0;
        case CommandDelivery::NO_CLIENT:
            printLine(stderr, ANDROID_LOG_ERROR, "no client holds slot %d", slot);
            return 1;
        case CommandDelivery::CLIENT_FAILED:
            break;
    }
    printText(reply);
    printLine(stderr, ANDROID_LOG_ERROR,
              "the client in slot %d did not answer: it died, or took longer than the daemon's "
              "call time-out",
              slot);
    return 1;
}

// Prints each command on a line of its own and answers with a fixed reply.
class PrintingCallback : public ICameraDesktopCallback {
public:
    explicit PrintingCallback(std::string reply) : mReply(std::move(reply)) {}

    Return<void> onCommand(const hidl_string& command, onCommand_cb cb) override {
        printText(command.str());
        // The service's refusal of slot 3, from inside registerCallback: the slot's camera
        // client is another process's.
        const std::string refusal = std::string("{\"") + ::uvcbridge::protocol::kEventMember +
                                    "\":\"" + ::uvcbridge::protocol::kSlotRefused + "\"";
        if (command.str().rfind(refusal, 0) == 0) mRefused = true;
        cb(mReply);
        return {};
    }

    bool refused() const { return mRefused; }

private:
    const std::string mReply;
    bool mRefused = false;  // only ever set on the registering thread
};

// A listener is useless once the daemon is gone: its slot went with it.
class ServiceDeath : public ::android::hardware::hidl_death_recipient {
public:
    void serviceDied(uint64_t /*cookie*/,
                     const ::android::wp<::android::hidl::base::V1_0::IBase>& /*who*/) override {
        fflush(stdout);
        printLine(stderr, ANDROID_LOG_ERROR, "the service has gone away");
        _exit(1);
    }
};

int listen(const Request& request) {
    sp<ICameraDesktop> service = connect();
    if (service == nullptr) return 1;

    // Commands and the death notice arrive on this thread once it joins the pool.
    ::android::hardware::configureRpcThreadpool(1, true /* callerWillJoin */);
    sp<ServiceDeath> death = new ServiceDeath();
    if (!service->linkToDeath(death, 0).withDefault(false)) {
        printLine(stderr, ANDROID_LOG_ERROR, "the service has gone away");
        return 1;
    }
    sp<PrintingCallback> callback = new PrintingCallback(request.text);
    Return<void> status = service->registerCallback(request.slot, callback);
    if (!status.isOk()) {
        printLine(stderr, ANDROID_LOG_ERROR, "registerCallback failed: %s",
                  status.description().c_str());
        return 1;
    }
    if (callback->refused()) {
        printLine(stderr, ANDROID_LOG_ERROR, "slot %d is held by another process; refused",
                  static_cast<int>(request.slot));
        return 1;
    }
    printLine(stderr, ANDROID_LOG_INFO, "listening on slot %d", static_cast<int>(request.slot));
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    ::uvcbridge::logging::setUpLogging("uvcbridgectl", ANDROID_LOG_INFO);
    Request request;
    std::string error;
    switch (parseCommandLine(argc, argv, &request, &error)) {
        case ParseResult::Help:
            fputs(kUsage, stdout);
            return 0;
        case ParseResult::Error:
            printLine(stderr, ANDROID_LOG_ERROR, "%s", error.c_str());
            fputs(kUsage, stderr);
            return 2;
        case ParseResult::Run:
            break;
    }
    if (!request.runtimeDir.empty()) {
        TransportOptions transport = ::android::hardware::defaultTransportOptions();
        transport.runtimeDir = request.runtimeDir;
        ::android::hardware::setTransportOptions(transport);
    }
    return request.action == Request::Action::Send ? send(request) : listen(request);
}
