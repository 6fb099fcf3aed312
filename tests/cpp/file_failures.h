// Real failures of file reads for tests: a descriptor limit that leaves a
// given number of descriptors free, and a file whose read fails with EIO.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"

namespace corvane::testing {

// Lowers the soft RLIMIT_NOFILE so that exactly `free` more descriptors can
// be opened, until it goes out of scope.
class FreeDescriptors {
public:
    explicit FreeDescriptors(int free) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        // Descriptors are taken lowest first: the free+1-th one opened now is
        // the first number the limit must shut out.
        std::vector<int> fds;
        for (int i = 0; i <= free; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (int fd : fds) ::close(fd);
        rlimit lower = old_;
        lower.rlim_cur = static_cast<rlim_t>(fds.back());
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    }
    ~FreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    FreeDescriptors(const FreeDescriptors&) = delete;
    FreeDescriptors& operator=(const FreeDescriptors&) = delete;

private:
    rlimit old_{};
};

// A file that opens as a regular file and fails its first read with EIO:
// the process's own memory, whose address 0 is never mapped.
inline constexpr const char* kEioFile = "/proc/self/mem";

// Whether this system gives that failure (a skip reason, or empty).
inline std::string eio_file_unavailable() {
    int fd = ::open(kEioFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(kEioFile) + " does not open here";
    char c;
    bool eio = ::read(fd, &c, 1) < 0 && errno == EIO;
    ::close(fd);
    return eio ? std::string() : std::string(kEioFile) + " reads without EIO here";
}

// What f throws (null when it returns). Looked at only once descriptors are
// back: the sanitizers' checks of an object need one.
template <class F>
std::exception_ptr thrown_by(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Expects `thrown` to be IOError for `err` naming `path`.
inline void expect_os_error(std::exception_ptr thrown, int err, const std::string& path) {
    if (!thrown) {
        ADD_FAILURE() << "no error; expected errno " << err << " on " << path;
        return;
    }
    try {
        std::rethrow_exception(thrown);
    } catch (const IOError& e) {
        EXPECT_EQ(e.os_error(), err) << e.what();
        EXPECT_EQ(e.path(), path) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected errno " << err << " on " << path << ", got " << e.what();
    }
}

}  // namespace corvane::testing
