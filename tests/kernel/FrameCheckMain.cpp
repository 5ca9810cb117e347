/*
 * uvcbridge-test-framecheck: checks a captured stream file of the real-kernel tests.
 *
 *   uvcbridge-test-framecheck --format YUYV|NV12|MJPG --size WxH [--pattern | --camera-pattern
 *                             [--jpeg-quality Q]] [--in-order] [--cut-tail] [--min-frames N] FILE
 *
 * --pattern: the frames are the stand-in gadget's; --camera-pattern: the camera client's test
 * pattern through the daemon (MJPEG encoded at quality Q, by default the pattern's); --in-order:
 * sequence numbers must rise; --cut-tail: the capture may end inside a frame. Prints one line, "frames=N first=S last=S" or the first error, and exits 0 only when
 * the file holds at least N (default 1) good frames.
 */
#include "FrameCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace uvcbridge::test;

namespace {

int usage()
{
	std::fprintf(stderr, "usage: uvcbridge-test-framecheck --format YUYV|NV12|MJPG --size WxH "
			     "[--pattern | --camera-pattern [--jpeg-quality Q]] [--in-order] "
			     "[--cut-tail] [--min-frames N] FILE\n");
	return 2;
}

bool parseSize(const char *text, FrameFormat &format)
{
	return std::sscanf(text, "%ux%u", &format.width, &format.height) == 2 &&
	       format.width > 0 && format.height > 0;
}

} /* namespace */

int main(int argc, char **argv)
{
	FrameFormat format;
	StreamCheckOptions options;
	unsigned minFrames = 1;
	const char *path = nullptr;

	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		const bool hasValue = i + 1 < argc;
		if (arg == "--format" && hasValue) {
			const auto code = parseFourcc(argv[++i]);
			if (!code)
				return usage();
			format.fourcc = *code;
		} else if (arg == "--size" && hasValue) {
			if (!parseSize(argv[++i], format))
				return usage();
		} else if (arg == "--min-frames" && hasValue) {
			minFrames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
		} else if (arg == "--pattern") {
			options.pattern = true;
		} else if (arg == "--camera-pattern") {
			options.cameraPattern = true;
		} else if (arg == "--jpeg-quality" && hasValue) {
			options.jpegQuality = std::atoi(argv[++i]);
			if (options.jpegQuality < 1 || options.jpegQuality > 100)
				return usage();
		} else if (arg == "--in-order") {
			options.inOrder = true;
		} else if (arg == "--cut-tail") {
			options.tailMayBeCut = true;
		} else if (!path && arg[0] != '-') {
			path = argv[i];
		} else {
			return usage();
		}
	}
	if (!path || !format.fourcc || !format.width || (options.pattern && options.cameraPattern))
		return usage();

	/* Mapped, not read: a capture can be larger than the VM's free memory. */
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat info = {};
	if (fd < 0 || fstat(fd, &info) < 0) {
		std::printf("%s: cannot open\n", path);
		return 1;
	}
	const size_t size = static_cast<size_t>(info.st_size);
	void *data = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
	close(fd);
	if (data == MAP_FAILED) {
		std::printf("%s: cannot map\n", path);
		return 1;
	}

	const StreamCheck result = checkStream(format, static_cast<const uint8_t *>(data), size, options);
	if (data)
		munmap(data, size);
	if (!result.error.empty()) {
		std::printf("%s: %s (after %u good frames)\n", path, result.error.c_str(),
			    result.frames);
		return 1;
	}
	std::printf("%s: frames=%u first=%u last=%u reordered=%u\n", path, result.frames,
		    result.firstSequence, result.lastSequence, result.reordered);
	if (result.frames < minFrames) {
		std::printf("%s: fewer than %u frames\n", path, minFrames);
		return 1;
	}
	return 0;
}
