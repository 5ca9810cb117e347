/*
 * uvcbridge-test-usbfs: detaches the kernel driver from one interface of a USB device through
 * usbfs, or attaches it again, as a host program that takes a device over from its driver does.
 *
 *   uvcbridge-test-usbfs detach|attach DEVICE INTERFACE
 *
 * DEVICE is the device's usbfs node (/dev/bus/usb/BBB/DDD). Detaching uvcvideo from the
 * control interface removes the host's video nodes; attaching probes the interface again.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

namespace {

int usage(FILE* out) {
    std::fprintf(out,
                 "usage: uvcbridge-test-usbfs detach|attach DEVICE INTERFACE\n"
                 "Detaches the kernel driver from INTERFACE of the USB device whose usbfs "
                 "node is DEVICE\n(/dev/bus/usb/BBB/DDD), or attaches it again.\n");
    return out == stdout ? 0 : 2;
}

} /* namespace */

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(stdout);
    if (argc != 4) return usage(stderr);
    const std::string action = argv[1];
    if (action != "detach" && action != "attach") return usage(stderr);
    char* end = nullptr;
    const long interface = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || interface < 0 || interface > 255) return usage(stderr);

    const int fd = open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "uvcbridge-test-usbfs: cannot open %s: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    usbdevfs_ioctl command = {};
    command.ifno = static_cast<int>(interface);
    command.ioctl_code = action == "detach" ? USBDEVFS_DISCONNECT : USBDEVFS_CONNECT;
    const int result = ioctl(fd, USBDEVFS_IOCTL, &command);
    const int error = errno;
    close(fd);
    if (result < 0) {
        std::fprintf(stderr, "uvcbridge-test-usbfs: %s of interface %ld failed: %s\n",
                     action.c_str(), interface, std::strerror(error));
        return 1;
    }
    return 0;
}
