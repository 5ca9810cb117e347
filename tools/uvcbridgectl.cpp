// uvcbridgectl: a client of the desktop camera service in a process of its own. It sends one
// command to a slot, or takes a slot and prints the commands that reach it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <android/log.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <utils/StrongPointer.h>
#include <uvcbridge/Logging.h>
#include <uvcbridge/ServiceAccess.h>

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::TransportOptions;
using ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using ::uvcbridge::logging::printLine;

const char kUsage[] =
        "Usage: uvcbridgectl [--runtime-dir DIR] send SLOT TEXT\n"
        "       uvcbridgectl [--runtime-dir DIR] listen SLOT [--reply TEXT]\n"
        "       uvcbridgectl --help\n"
        "\n"
        "  send SLOT TEXT     send TEXT to the client in SLOT and print its reply\n"
        "  listen SLOT        take SLOT and print each command that arrives, one a line,\n"
        "                     until stopped\n"
        "  --reply TEXT       what listen answers (default: empty)\n"
        "  --runtime-dir DIR  the transport's runtime directory (default:\n"
        "                     $UVCBRIDGE_RUNTIME_DIR, else /run/uvcbridge)\n"
        "\n"
        "SLOT is a decimal number from 0 to 255; the service serves slots 0 to 7.\n";

struct Request {
    enum class Action { kSend, kListen };
    Action action = Action::kSend;
    std::string runtimeDir;
    ClientType slot = ClientType::CLIENT_0;
    std::string text;  // the command sent, or the reply of a listener
};

enum class ParseResult { kRun, kHelp, kError };

bool parseSlot(const std::string& word, ClientType* slot) {
    if (word.empty() || word.size() > 3 ||
        word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::stoi(word);
    if (value > 255) return false;
    *slot = static_cast<ClientType>(value);
    return true;
}

// The words of the command line, taken one by one.
class Words {
public:
    Words(int argc, char* argv[]) : mWords(argv + 1, argv + argc) {}

    bool empty() const { return mNext == mWords.size(); }
    const std::string& peek() const { return mWords[mNext]; }
    // The next word; false, with error naming what was expected, when there is none.
    bool take(const char* what, std::string* word, std::string* error) {
        if (empty()) {
            *error = std::string("missing ") + what;
            return false;
        }
        *word = mWords[mNext++];
        return true;
    }

private:
    std::vector<std::string> mWords;
    size_t mNext = 0;
};

ParseResult parseOptions(Words& words, Request* request, std::string* error) {
    while (!words.empty() && words.peek().rfind("--", 0) == 0) {
        std::string option;
        words.take("an option", &option, error);
        if (option == "--help") return ParseResult::kHelp;
        if (option == "--runtime-dir") {
            if (!words.take("the DIR of --runtime-dir", &request->runtimeDir, error)) {
                return ParseResult::kError;
            }
        } else if (option.rfind("--runtime-dir=", 0) == 0) {
            request->runtimeDir = option.substr(option.find('=') + 1);
        } else {
            *error = "unknown option '" + option + "'";
            return ParseResult::kError;
        }
        if (request->runtimeDir.empty()) {
            *error = "option '--runtime-dir' needs a directory";
            return ParseResult::kError;
        }
    }
    return ParseResult::kRun;
}

ParseResult parseAction(Words& words, Request* request, std::string* error) {
    std::string action;
    if (!words.take("the action, send or listen", &action, error)) return ParseResult::kError;
    if (action != "send" && action != "listen") {
        *error = "unknown action '" + action + "'";
        return ParseResult::kError;
    }
    request->action = action == "send" ? Request::Action::kSend : Request::Action::kListen;

    std::string slot;
    if (!words.take("SLOT", &slot, error)) return ParseResult::kError;
    if (!parseSlot(slot, &request->slot)) {
        *error = "SLOT must be a decimal number from 0 to 255, not '" + slot + "'";
        return ParseResult::kError;
    }

    if (request->action == Request::Action::kSend) {
        if (!words.take("TEXT", &request->text, error)) return ParseResult::kError;
    } else if (!words.empty() && words.peek() == "--reply") {
        std::string option;
        words.take("--reply", &option, error);
        if (!words.take("the TEXT of --reply", &request->text, error)) return ParseResult::kError;
    }
    if (!words.empty()) {
        *error = "unexpected argument '" + words.peek() + "'";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

ParseResult parseCommandLine(int argc, char* argv[], Request* request, std::string* error) {
    Words words(argc, argv);
    ParseResult result = parseOptions(words, request, error);
    return result == ParseResult::kRun ? parseAction(words, request, error) : result;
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
    std::string reply;
    Return<void> status = service->sendCommand(
            request.slot, request.text, [&reply](const hidl_string& text) { reply = text.str(); });
    if (!status.isOk()) {
        printLine(stderr, ANDROID_LOG_ERROR, "sendCommand failed: %s",
                  status.description().c_str());
        return 1;
    }
    printText(reply);
    return 0;
}

// Prints each command on a line of its own and answers with a fixed reply.
class PrintingCallback : public ICameraDesktopCallback {
public:
    explicit PrintingCallback(std::string reply) : mReply(std::move(reply)) {}

    Return<void> onCommand(const hidl_string& command, onCommand_cb cb) override {
        printText(command.str());
        cb(mReply);
        return {};
    }

private:
    const std::string mReply;
};

int listen(const Request& request) {
    sp<ICameraDesktop> service = connect();
    if (service == nullptr) return 1;

    // Commands arrive on this thread once it joins the pool.
    ::android::hardware::configureRpcThreadpool(1, true /* callerWillJoin */);
    sp<ICameraDesktopCallback> callback = new PrintingCallback(request.text);
    Return<void> status = service->registerCallback(request.slot, callback);
    if (!status.isOk()) {
        printLine(stderr, ANDROID_LOG_ERROR, "registerCallback failed: %s",
                  status.description().c_str());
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
        case ParseResult::kHelp:
            fputs(kUsage, stdout);
            return 0;
        case ParseResult::kError:
            printLine(stderr, ANDROID_LOG_ERROR, "%s", error.c_str());
            fputs(kUsage, stderr);
            return 2;
        case ParseResult::kRun:
            break;
    }
    if (!request.runtimeDir.empty()) {
        TransportOptions transport = ::android::hardware::defaultTransportOptions();
        transport.runtimeDir = request.runtimeDir;
        ::android::hardware::setTransportOptions(transport);
    }
    return request.action == Request::Action::kSend ? send(request) : listen(request);
}
