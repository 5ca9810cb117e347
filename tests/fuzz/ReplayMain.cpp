// Runs a fuzz target once on each input it is given, for builds without libFuzzer: the inputs
// that once crashed a target and its seeds stay ordinary regression tests there.
//
// Usage: fuzz_NAME FILE...

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool runOne(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::printf(
                "Usage: %s FILE...\n"
                "Runs the fuzz target once on each file.\n",
                argv[0]);
        return argc < 2 ? 2 : 0;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    for (int i = 1; i < argc; ++i) {
        if (!runOne(argv[i])) return 1;
    }
    std::printf("%d inputs ran clean\n", argc - 1);
    return 0;
}
