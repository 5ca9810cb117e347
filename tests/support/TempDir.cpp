/*
 * Makes a uniquely named directory and deletes it with its contents at the end of the object's
 * life. An empty mPath marks a failed creation, and the write() overloads all end in the one
 * taking raw bytes.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace uvctest {

TempDir::TempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    // An unset and an empty TMPDIR both give /tmp. mkdtemp() replaces the six X characters in
    // place, so afterwards the pattern holds the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return;
    }
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) fs::remove_all(mPath, ignored);
}

std::string TempDir::write(const std::string& relative, const void* data, size_t size) const {
    const std::string target = file(relative);
    std::error_code ignored;
    fs::create_directories(fs::path(target).parent_path(), ignored);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) ADD_FAILURE() << "cannot write " << target;
    return target;
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    return write(relative, content.data(), content.size());
}

std::string TempDir::write(const std::string& relative, const std::vector<uint8_t>& content) const {
    return write(relative, content.data(), content.size());
}

void TempDir::makeDir(const std::string& relative) const {
    // Unlike write(), this throws on failure, as no error code is passed.
    fs::create_directories(file(relative));
}

}  // namespace uvctest
