#pragma once

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvctest {

class TempDir {
public:
    // The directory is named <prefix>XXXXXX; a failure to make it fails the test and leaves
    // path() empty.
    explicit TempDir(const std::string& prefix = "uvcbridge-test.");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& relative) const { return mPath + "/" + relative; }

    // Writes the bytes to `relative`, making its parent directories, and returns its path.
    std::string write(const std::string& relative, const void* data, size_t size) const;
    std::string write(const std::string& relative, const std::string& content) const;
    std::string write(const std::string& relative, const std::vector<uint8_t>& content) const;
    void makeDir(const std::string& relative) const;

private:
    std::string mPath;
};

}  // namespace uvctest
