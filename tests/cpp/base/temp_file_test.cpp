#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_failures.h"
#include "temp_dir_testing.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FixedTempFileTest : public corvane::testing::TempDirTest {
protected:
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(int fd, std::string_view text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The test's folder, opened for a temporary file in it.
    UniqueFd folder() const { return open_folder(dir.c_str()); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST_F(FixedTempFileTest, CommittedOrRemoved) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    {
        FixedTempFile f(folder(), "t.tmp");
        ASSERT_EQ(f.error(), 0);
        put(f.fd(), "abc");
        EXPECT_EQ(f.commit("t", 0640), 0);
    }
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0640u);
    {
        FixedTempFile f(folder(), "t.tmp");  // dropped uncommitted: the target stays
        put(f.fd(), "partial");
    }
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
    // A directory where the temporary file goes is not removed.
    fs::create_directory(tmp);
    fs::create_directory(tmp / "inside");
    FixedTempFile blocked(folder(), "t.tmp");
    EXPECT_EQ(blocked.error(), EISDIR);
    EXPECT_NE(blocked.commit("t", 0600), 0);
    EXPECT_EQ(slurp(target), "abc");
    EXPECT_TRUE(fs::exists(tmp / "inside"));
}

// The folder is opened once: with the link that led to it re-pointed
// after that, the file is still made and renamed there, and one dropped
// uncommitted is removed from there.
TEST_F(FixedTempFileTest, EveryStepActsOnTheFolderOpenedOnce) {
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    auto point = [&](const char* to) {
        fs::remove(dir / "link");
        fs::create_directory_symlink(to, dir / "link");
    };
    for (bool committed : {true, false}) {
        SCOPED_TRACE(committed);
        point("a");
        FixedTempFile f(open_folder((dir / "link").c_str()), "t.tmp");
        ASSERT_EQ(f.error(), 0);
        point("b");
        put(f.fd(), "abc");
        if (committed) EXPECT_EQ(f.commit("t", 0600), 0);
    }
    EXPECT_EQ(slurp(dir / "a" / "t"), "abc");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a"), {}), 1);
    EXPECT_TRUE(fs::is_empty(dir / "b"));
}

// What the rename would replace is judged just before it: the check sees
// what stands at the target (nothing, or that file), and a refusal fails
// the commit with its value, the temporary file removed, the target kept.
TEST_F(FixedTempFileTest, WhatTheRenameReplacesIsJudgedFirst) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        if (existing) std::ofstream(dir / "t") << "old";
        for (int verdict : {EEXIST, 0}) {
            FixedTempFile f(folder(), "t.tmp");
            put(f.fd(), "new");
            std::optional<ino_t> seen;
            bool called = false;
            EXPECT_EQ(f.commit("t", 0600,
                               [&](const struct stat* there) {
                                   called = true;
                                   if (there != nullptr) seen = there->st_ino;
                                   return verdict;
                               }),
                      verdict);
            EXPECT_TRUE(called);
            if (verdict != 0) {
                EXPECT_EQ(seen.has_value(), existing);
                if (existing) EXPECT_EQ(seen, stat_of(dir / "t").st_ino);
                EXPECT_EQ(names(), existing ? std::vector<std::string>{"t"} : std::vector<std::string>{});
                if (existing) EXPECT_EQ(slurp(dir / "t"), "old");
            }
        }
        EXPECT_EQ(slurp(dir / "t"), "new");
        EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
        fs::remove(dir / "t");
    }
}

TEST_F(FixedTempFileTest, PrivateUntilCommittedWhateverTheMask) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    mode_t old = ::umask(0);
    FixedTempFile f(folder(), "t.tmp");
    ::umask(old);
    ASSERT_EQ(f.error(), 0);
    put(f.fd(), "secret");
    EXPECT_EQ(stat_of(tmp).st_mode & 07777, 0600u);
    EXPECT_EQ(f.commit("t", 0644), 0);
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0644u);
}

// The mode of a new file under the mask 027, by the status file it is read
// from: the mask it gives; 0600 where it gives none for a reason of its own;
// no mode when reading it runs out.
TEST_F(FixedTempFileTest, NewFileModeFollowsTheMaskOrFails) {
    std::ofstream(dir / "status") << "Name:\tpython3\nUmask:\t0027\nState:\tR (running)\n";
    std::ofstream(dir / "no-mask") << "Name:\tx\nUmask:\tnone\n";
    struct Case {
        const char* name;
        std::string file;
        bool descriptor_free;
        int err;
        unsigned mode;
    };
    const std::string eio_skip = corvane::testing::eio_file_unavailable();
    const Case cases[] = {
        {"this process", "/proc/self/status", true, 0, 0640},
        {"a status file", (dir / "status").string(), true, 0, 0640},
        {"none there (no /proc)", (dir / "missing").string(), true, 0, 0600},
        {"no mask in it", "/dev/null", true, 0, 0600},
        {"a mask that does not read", (dir / "no-mask").string(), true, 0, 0600},
        {"no descriptor free", "/proc/self/status", false, EMFILE, 0},
        {"a failing device", corvane::testing::kEioFile, true, EIO, 0},
    };
    const mode_t old = ::umask(027);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err == EIO && !eio_skip.empty()) continue;
        unsigned mode = 0;
        int err;
        if (c.descriptor_free) {
            err = new_file_mode(mode, c.file.c_str());
        } else {
            corvane::testing::FreeDescriptors none(0);
            err = new_file_mode(mode, c.file.c_str());
        }
        EXPECT_EQ(err, c.err);
        if (err == 0) EXPECT_EQ(mode, c.mode);
    }
    ::umask(old);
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
        // Private, as a file of this user's that another hard-linked there.
        {"second name of another private file",
         [&] {
             ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
             fs::create_hard_link(other, tmp);
         },
         false},
        {"symbolic link", [&] { fs::create_symlink(other, tmp); }, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, false},
        {"another user's private file",
         [&] {
             file(0600)();
             ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name).starts_with("another user") && ::geteuid() != 0) continue;  // needs root
        std::ofstream(other) << "keep me";
        c.plant();
        // Held open, so that a new file cannot get its inode number.
        UniqueFd held(::open(tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ino_t planted = stat_of(tmp).st_ino;
        FixedTempFile f(folder(), "t.tmp");
        ASSERT_EQ(f.error(), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(f.fd(), &st), 0);
        EXPECT_EQ(st.st_ino == planted, c.reused);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        put(f.fd(), "new");
        EXPECT_EQ(f.commit("t", 0600), 0);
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
    auto first = std::make_unique<FixedTempFile>(folder(), "t.tmp");
    ASSERT_EQ(first->error(), 0);
    put(first->fd(), "first");
    std::atomic<bool> second_created = false;
    CountingHost host;
    std::thread second([&] {
        FixedTempFile f(folder(), "t.tmp", {&host});
        second_created = true;
        ASSERT_EQ(f.error(), 0);
        put(f.fd(), "second");
        EXPECT_EQ(f.commit("t", 0600), 0);
    });
    // Once the second writer has paused in its wait, it has made no file yet.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (host.checks == 0 && !second_created && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(second_created);
    put(first->fd(), " whole");
    EXPECT_EQ(first->commit("t", 0600), 0);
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
    FixedTempFile first(folder(), "t.tmp");
    put(first.fd(), "first");
    CountingHost host;
    host.stop_after = 3;
    EXPECT_THROW(FixedTempFile(folder(), "t.tmp", {&host}), std::runtime_error);
    EXPECT_EQ(host.entered, host.left);
    EXPECT_EQ(first.commit("t", 0600), 0);
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

// A wait for another writer lasts as long as its limit says, with a host
// too; a limit of 0 does not wait at all.
TEST_F(FixedTempFileTest, AWaitEndsAtItsLimit) {
    fs::path target = dir / "t", tmp = dir / "t.tmp";
    FixedTempFile first(folder(), "t.tmp");
    ASSERT_EQ(first.error(), 0);
    for (long limit_ms : {0L, 30L}) {
        SCOPED_TRACE(limit_ms);
        CountingHost host;
        FixedTempFile f(folder(), "t.tmp", {&host, std::chrono::milliseconds(limit_ms)});
        EXPECT_EQ(f.error(), EBUSY);
        EXPECT_FALSE(f.blocked());
        EXPECT_EQ(host.checks > 0, limit_ms > 0);
        EXPECT_EQ(host.entered, host.left);
    }
    EXPECT_EQ(first.commit("t", 0600), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

// A handled signal every millisecond, as a host's interval timer sends it
// (a sampling profiler's): its handler only counts it and, set without
// SA_RESTART, it cuts every sleep short. The old handler and timer are put
// back after.
class SignalEveryMillisecond {
public:
    static inline std::atomic<int> delivered = 0;

    SignalEveryMillisecond() {
        struct sigaction sa {};
        sa.sa_handler = [](int) { delivered.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&sa.sa_mask);
        EXPECT_EQ(::sigaction(SIGALRM, &sa, &old_action_), 0);
        const itimerval every{{0, 1000}, {0, 1000}};
        EXPECT_EQ(::setitimer(ITIMER_REAL, &every, &old_timer_), 0);
    }
    ~SignalEveryMillisecond() {
        ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
        ::sigaction(SIGALRM, &old_action_, nullptr);
    }
    SignalEveryMillisecond(const SignalEveryMillisecond&) = delete;
    SignalEveryMillisecond& operator=(const SignalEveryMillisecond&) = delete;

private:
    struct sigaction old_action_ {};
    itimerval old_timer_{};
};

// A host whose check lets go of a lock held by "another writer" at its
// `release_at`th call (never at 0).
struct ReleasingHost final : HostSection {
    UniqueFd* held = nullptr;
    int release_at = 0, checks = 0;
    void enter() override {}
    void leave() override {}
    void check() override {
        if (++checks == release_at) held->reset();
    }
};

// A wait whose sleeps a handled signal keeps cutting short lasts, by the
// monotonic clock, as long as its limit, or the grace of a file others may
// read, and takes a lock let go within it, however many slices that took.
TEST_F(FixedTempFileTest, AWaitIsTimedByTheClockWhenSignalsCutItsSleepsShort) {
    using std::chrono::milliseconds;
    fs::path tmp = dir / "t.tmp";
    struct Case {
        const char* name;
        bool host;
        mode_t held_mode;  // of the file held locked at the temporary name
        milliseconds limit;
        int release_at;  // the host's check that lets the lock go; 0: none
        int error;
        milliseconds waited;  // at least, on the steady clock
    };
    const Case cases[] = {
        {"held past the limit", true, 0600, milliseconds(300), 0, EBUSY, milliseconds(300)},
        {"held past the limit, no host", false, 0600, milliseconds(300), 0, EBUSY, milliseconds(300)},
        {"held past the grace of a file others may read", true, 0644, milliseconds::max(), 0, EBUSY,
         FixedTempFile::kCommitGrace},
        // Slices counted whole would reach this limit within 205 pauses.
        {"let go at the 300th pause", true, 0600, milliseconds(10000), 300, 0, milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(tmp) << "theirs";
        ASSERT_EQ(::chmod(tmp.c_str(), c.held_mode), 0);
        UniqueFd held(::open(tmp.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(held.get(), 0);
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        ReleasingHost host;
        host.held = &held;
        host.release_at = c.release_at;
        const int delivered_before = SignalEveryMillisecond::delivered;
        const auto start = std::chrono::steady_clock::now();
        {
            SignalEveryMillisecond signals;
            FixedTempFile f(folder(), "t.tmp", {c.host ? &host : nullptr, c.limit});
            EXPECT_EQ(f.error(), c.error);
            if (c.error == 0) {
                EXPECT_EQ(f.commit("t", 0600), 0);
            }
        }
        const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), c.waited.count());
        EXPECT_GT(SignalEveryMillisecond::delivered - delivered_before, 0);  // the sleeps were cut short
        if (c.release_at != 0) {
            EXPECT_EQ(host.checks, c.release_at);
        }
        held.reset();
        fs::remove(tmp);
        fs::remove(dir / "t");
    }
}

// A file at the temporary path that someone other than this user's writers
// could have opened, and so may hold locked, is never waited for as a
// writer's: removed at once when it is no file of this user's; a file of
// this user readable by others only for as long as a writer takes to rename
// it, then the write fails, leaving it alone.
TEST_F(FixedTempFileTest, FilesOthersCouldLockAreNotWaitedFor) {
    fs::path tmp = dir / "t.tmp";
    auto file = [&](mode_t mode, uid_t owner) {
        return [&, mode, owner] {
            std::ofstream(tmp) << "theirs";
            ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
            ASSERT_EQ(::chown(tmp.c_str(), owner, owner), 0);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needs_root;
        int error;   // of the writer
        bool waits;  // for a while, through the host
    };
    const Case cases[] = {
        {"another user's private file", file(0600, 65534), true, 0, false},
        {"another user's shared file", file(0644, 65534), true, 0, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, false, 0, false},
        {"this user's file others may read", file(0644, ::geteuid()), false, EBUSY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        c.plant();
        // Held locked by "the other user" for as long as the writer runs.
        UniqueFd held(::open(tmp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(held.get(), 0);
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        ino_t planted = stat_of(tmp).st_ino;
        CountingHost host;
        FixedTempFile f(folder(), "t.tmp", {&host});
        EXPECT_EQ(f.error(), c.error);
        EXPECT_FALSE(f.blocked());
        EXPECT_EQ(host.checks > 0, c.waits);
        EXPECT_EQ(host.entered, host.left);
        struct stat st {};
        bool there = ::lstat(tmp.c_str(), &st) == 0;
        if (c.error == 0) {
            // The writer's own new file stands there now.
            ASSERT_TRUE(there);
            EXPECT_NE(st.st_ino, planted);
            EXPECT_EQ(st.st_uid, ::geteuid());
        } else {
            ASSERT_TRUE(there);
            EXPECT_EQ(st.st_ino, planted);
            ::unlink(tmp.c_str());
        }
    }
}

// Where the file in the way cannot be removed (another user's, in a sticky
// directory), the write fails at once and says why.
TEST_F(FixedTempFileTest, AForeignFileThatCannotBeRemovedFailsTheWriteAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
    fs::path tmp = dir / "t.tmp";
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    std::ofstream(tmp) << "theirs";
    ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    UniqueFd held(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The writer is a third user, who may not remove the file.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(2);
        FixedTempFile f(folder(), "t.tmp");
        bool ok = f.error() == EPERM && f.blocked() &&
                  f.error_text() == "not a private file of this user, and it cannot be removed: Operation not permitted";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(tmp), "theirs");
}

// A private file of the writer's user at the temporary path that this user
// may not write (0400: a killed writer's after its prepare gave it the new
// file's mode), as a user whom modes bind finds it: waited for through a
// descriptor for reading, then removed, never taken over, and the write goes
// on with a file of its own.
TEST_F(FixedTempFileTest, AReadOnlyLeftoverIsReplacedNotTakenOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "writing as another user (uid 65534), whom modes bind, needs root";
    fs::path tmp = dir / "t.tmp";
    std::ofstream(tmp) << "left over";
    ASSERT_EQ(::chmod(tmp.c_str(), 0400), 0);
    ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // Held open, so that a new file cannot get its inode number.
    UniqueFd held(::open(tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const ino_t planted = stat_of(tmp).st_ino;
    UniqueFd at = folder();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        FixedTempFile f(std::move(at), "t.tmp");
        if (f.error() != 0) ::_exit(3);
        struct stat st {};
        if (::fstat(f.fd(), &st) != 0 || st.st_ino == planted) ::_exit(4);
        if (::write(f.fd(), "new", 3) != 3 || f.commit("t", 0600) != 0) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(dir / "t"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"t"}));
}

// Another file put at the temporary name while the writer holds its own
// (by someone who may rename in the folder): the prepare finds it there and
// leaves it alone, and nothing is renamed over the target, so that no
// stranger's file takes the target's place in the writer's name.
TEST_F(FixedTempFileTest, AFileThatTookTheTemporaryNameIsNeitherPreparedNorRenamed) {
    fs::path target = dir / "t", tmp = dir / "t.tmp", theirs = dir / "theirs";
    std::ofstream(target) << "old";
    FixedTempFile f(folder(), "t.tmp");
    ASSERT_EQ(f.error(), 0);
    put(f.fd(), "new");
    std::ofstream(theirs) << "their text";
    ASSERT_EQ(::rename(theirs.c_str(), tmp.c_str()), 0);
    EXPECT_EQ(f.prepare(0600), EBUSY);
    EXPECT_NE(f.rename_over("t"), 0);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(tmp), "their text");
}

TEST(TempFileName, ShortNamesAsTheyAreLongOnesCutWithAHash) {
    EXPECT_EQ(temp_file_name("a.jsonl", "."), ".a.jsonl.tmp");
    EXPECT_EQ(temp_file_name("idx.gz", ""), "idx.gz.tmp");
    for (size_t length : {250, 251, 252, 255}) {
        SCOPED_TRACE(length);
        std::string name(length, 'n'), other = name;
        other.back() = 'm';
        for (std::string_view prefix : {"", "."}) {
            std::string tmp = temp_file_name(name, prefix);
            EXPECT_LE(tmp.size(), 255u);
            EXPECT_TRUE(tmp.starts_with(std::string(prefix) + "nnn"));
            EXPECT_TRUE(tmp.ends_with(".tmp"));
            EXPECT_NE(tmp, temp_file_name(other, prefix));
            if (prefix.size() + length + 4 <= 255) EXPECT_EQ(tmp, std::string(prefix) + name + ".tmp");
        }
    }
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
                FixedTempFile f(folder(), "t.tmp");
                ASSERT_EQ(f.error(), 0);
                // In pieces, so that a torn file would show.
                for (size_t at = 0; at < text.size(); at += 4096)
                    put(f.fd(), std::string_view(text).substr(at, 4096));
                ASSERT_EQ(f.commit("t", 0600), 0);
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
