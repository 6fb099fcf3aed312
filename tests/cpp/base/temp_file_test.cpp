#include "base/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FixedTempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "temp-file-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(int fd, std::string_view text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir;
};

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST_F(FixedTempFileTest, CommittedOrRemoved) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    {
        FixedTempFile f(tmp.string());
        ASSERT_EQ(f.error(), 0);
        put(f.fd(), "abc");
        EXPECT_EQ(f.commit(target.c_str(), 0640), 0);
    }
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0640u);
    {
        FixedTempFile f(tmp.string());  // dropped uncommitted: the target stays
        put(f.fd(), "partial");
    }
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
    // A directory where the temporary file goes is not removed.
    fs::create_directory(tmp);
    fs::create_directory(tmp / "inside");
    FixedTempFile blocked(tmp.string());
    EXPECT_EQ(blocked.error(), EISDIR);
    EXPECT_NE(blocked.commit(target.c_str(), 0600), 0);
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_TRUE(fs::exists(tmp / "inside"));
}

TEST_F(FixedTempFileTest, PrivateUntilCommittedWhateverTheMask) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    mode_t old = ::umask(0);
    FixedTempFile f(tmp.string());
    ::umask(old);
    ASSERT_EQ(f.error(), 0);
    put(f.fd(), "secret");
    EXPECT_EQ(stat_of(tmp).st_mode & 07777, 0600u);
    EXPECT_EQ(f.commit(target.c_str(), 0644), 0);
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0644u);
}

TEST_F(FixedTempFileTest, NewFileModeFollowsTheMask) {
    mode_t old = ::umask(027);
    unsigned mode = new_file_mode();
    ::umask(old);
    EXPECT_EQ(mode, 0640u);
}

// What a writer finds at the temporary path, left by a writer that died or
// put there by someone else: reused only when nobody else could have opened
// it, otherwise removed (never followed, never written through).
TEST_F(FixedTempFileTest, LeftoversAreTakenOverOrRemoved) {
    fs::path target = dir / "t", tmp = dir / "t.tmp", other = dir / "other";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool reused;
    };
    auto file = [&](mode_t mode) {
        return [&, mode] {
            std::ofstream(tmp) << "left over";
            ::chmod(tmp.c_str(), mode);
        };
    };
    const Case cases[] = {
        {"private file", file(0600), true},
        {"file others may read", file(0644), false},
        {"second name of another file", [&] { fs::create_hard_link(other, tmp); }, false},
        {"symbolic link", [&] { fs::create_symlink(other, tmp); }, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(other) << "keep me";
        c.plant();
        // Held open, so that a new file cannot get its inode number.
        UniqueFd held(::open(tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ino_t planted = stat_of(tmp).st_ino;
        FixedTempFile f(tmp.string());
        ASSERT_EQ(f.error(), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(f.fd(), &st), 0);
        EXPECT_EQ(st.st_ino == planted, c.reused);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        put(f.fd(), "new");
        EXPECT_EQ(f.commit(target.c_str(), 0600), 0);
        EXPECT_EQ(slurp(target), "new");
        EXPECT_EQ(slurp(other), "keep me");
        EXPECT_EQ(names(), (std::vector<std::string>{"other", "t"}));
        fs::remove(target);
        fs::remove(other);
    }
}

// A host whose check ends the wait after a number of slices.
struct CountingHost final : HostSection {
    int entered = 0, left = 0, stop_after = 1 << 30;
    std::atomic<int> checks = 0;  // read by the test's thread while a writer waits
    void enter() override { ++entered; }
    void leave() override { ++left; }
    void check() override {
        if (++checks >= stop_after) throw std::runtime_error("interrupted");
    }
};

TEST_F(FixedTempFileTest, ASecondWriterWaitsForTheFirstAndThenWritesAFileOfItsOwn) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    auto first = std::make_unique<FixedTempFile>(tmp.string());
    ASSERT_EQ(first->error(), 0);
    put(first->fd(), "first");
    std::atomic<bool> second_created = false;
    CountingHost host;
    std::thread second([&] {
        FixedTempFile f(tmp.string(), &host);
        second_created = true;
        ASSERT_EQ(f.error(), 0);
        put(f.fd(), "second");
        EXPECT_EQ(f.commit(target.c_str(), 0600), 0);
    });
    // Once the second writer has paused in its wait, it has made no file yet.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (host.checks == 0 && !second_created && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(second_created);
    put(first->fd(), " whole");
    EXPECT_EQ(first->commit(target.c_str(), 0600), 0);
    EXPECT_EQ(slurp(target), "first whole");
    first.reset();
    second.join();
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
    EXPECT_GT(host.checks.load(), 0);
    EXPECT_EQ(host.entered, host.left);
}

TEST_F(FixedTempFileTest, AWaitTheHostEndsLeavesTheOtherWriterAlone) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    FixedTempFile first(tmp.string());
    put(first.fd(), "first");
    CountingHost host;
    host.stop_after = 3;
    EXPECT_THROW(FixedTempFile(tmp.string(), &host), std::runtime_error);
    EXPECT_EQ(host.entered, host.left);
    EXPECT_EQ(first.commit(target.c_str(), 0600), 0);
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

// Writers of one target in several threads: every read of the target sees
// one writer's whole text, and no temporary file is left.
TEST_F(FixedTempFileTest, ConcurrentWritersNeverTearTheTarget) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    constexpr int kWriters = 4, kRounds = 150;
    std::atomic<int> running = kWriters;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::string text(20000 + 4096 * w, static_cast<char>('a' + w));
            for (int i = 0; i < kRounds; ++i) {
                FixedTempFile f(tmp.string());
                ASSERT_EQ(f.error(), 0);
                // In pieces, so that a torn file would show.
                for (size_t at = 0; at < text.size(); at += 4096)
                    put(f.fd(), std::string_view(text).substr(at, 4096));
                ASSERT_EQ(f.commit(target.c_str(), 0600), 0);
            }
            --running;
        });
    }
    int reads = 0;
    while (running > 0) {
        if (!fs::exists(target)) continue;  // not yet written; once written, it stays
        std::string got = slurp(target);
        ++reads;
        ASSERT_FALSE(got.empty());
        char c = got[0];
        ASSERT_EQ(got.size(), static_cast<size_t>(20000 + 4096 * (c - 'a')));
        ASSERT_EQ(got.find_first_not_of(c), std::string::npos);
    }
    for (auto& t : writers) t.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

}  // namespace
}  // namespace corvane
