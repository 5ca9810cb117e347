/*
 * uvcbridge-test-usbip-link: plugs the gadget on a usbip-vudc UDC into a port of vhci_hcd, in
 * the same machine, through a socket pair: the stock kernel's way to let a host driver see a
 * gadget whose function needs isochronous endpoints (stock dummy_hcd has none).
 *
 *   uvcbridge-test-usbip-link [--udc usbip-vudc.0] [--vhci vhci_hcd.0] [--port 0] [--wait S]
 *
 * The UDC accepts the socket only once the gadget has connected (a program opened the UVC
 * node and subscribed to its events); until then it is retried for up to S seconds (default
 * 30). Both ends keep their socket in the kernel, so the program ends once it is linked.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/usb/ch9.h>

namespace {

constexpr unsigned kRetryMs = 100;
/* Any number: the host side only passes it back in its requests. */
constexpr unsigned kDeviceId = 1 << 16 | 2;

int writeAttribute(const std::string& path, const std::string& value) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const ssize_t written = write(fd, value.data(), value.size());
    const int error = written < 0 ? -errno : 0;
    close(fd);
    return error;
}

void sleepMs(unsigned ms) {
    const timespec delay = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&delay, nullptr);
}

int usage() {
    std::fprintf(stderr,
                 "usage: uvcbridge-test-usbip-link [--udc NAME] [--vhci NAME] "
                 "[--port N] [--wait SECONDS]\n");
    return 2;
}

} /* namespace */

int main(int argc, char** argv) {
    std::string udc = "usbip-vudc.0";
    std::string vhci = "vhci_hcd.0";
    unsigned port = 0;
    unsigned waitSeconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--udc")
            udc = argv[i + 1];
        else if (arg == "--vhci")
            vhci = argv[i + 1];
        else if (arg == "--port")
            port = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (arg == "--wait")
            waitSeconds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else
            return usage();
    }
    if (argc % 2 == 0) return usage();
    for (const std::string& name : {udc, vhci})
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return usage();

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) < 0) {
        std::perror("socketpair");
        return 1;
    }

    const std::string device = "/sys/devices/platform/" + udc + "/usbip_sockfd";
    int error = 0;
    for (unsigned waited = 0;; waited += kRetryMs) {
        error = writeAttribute(device, std::to_string(sockets[0]));
        if (error != -ENODEV || waited >= waitSeconds * 1000) break;
        sleepMs(kRetryMs);
    }
    if (error) {
        std::fprintf(stderr, "usbip-link: %s: %s\n", device.c_str(), strerror(-error));
        return 1;
    }

    const std::string attach = "/sys/devices/platform/" + vhci + "/attach";
    error = writeAttribute(attach, std::to_string(port) + " " + std::to_string(sockets[1]) + " " +
                                           std::to_string(kDeviceId) + " " +
                                           std::to_string(USB_SPEED_HIGH));
    if (error) {
        std::fprintf(stderr, "usbip-link: %s: %s\n", attach.c_str(), strerror(-error));
        writeAttribute(device, "-1");
        return 1;
    }
    std::printf("usbip-link: %s linked to %s port %u\n", udc.c_str(), vhci.c_str(), port);
    return 0;
}
