// Skill files, the registry, JSON documents, child processes and the skill
// benchmark (against a stand-in "python" put first on the search path).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/text.h"
#include "cogops/cogops.h"
#include "host_section_testing.h"
#include "sanitizer_testing.h"
#include "vault_fixture.h"
#include "watcher/watcher.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The case watcher program of the build tree.
const std::string kWatcher = CORVANE_WATCHER;

TEST(SkillFiles, IdsAndNames) {
    EXPECT_EQ(skill_id_from_nanos(0), "000000000000");
    EXPECT_EQ(skill_id_from_nanos(0x18f11fd4d9903df7ull), "18f11fd4d9903df7");
    std::string a = new_skill_id(), b = new_skill_id();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_LT(a, b);  // strictly increasing within the process
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("../x"), std::string_view("a\0b", 3), kNewSkillsFolder,
                                 std::string_view(".new-0-0"), std::string_view(".new-1000-r0123456789abcdef"), kStagingPrefix})
        EXPECT_FALSE(is_skill_id(bad)) << bad;
    EXPECT_TRUE(is_skill_id(".new2")) << "only the staging names are refused";
    EXPECT_TRUE(is_skill_id("...")) << "three dots name a directory like any other";
}

TEST(SkillFiles, FrontMatterValues) {
    struct Case {
        std::string_view key, written;
    } cases[] = {
        {"cache", "cache"},
        {"a b: c", "a b: c"},
        {"--", "--"},
        {"a\nstatus: x", "\"a\\nstatus: x\""},
        {"a---b", "\"a--\\u002db\""},
        {"-----", "\"--\\u002d--\""},
        {"\"quoted\"", "\"\\\"quoted\\\"\""},
        {"x\r\u2028y\x1e\\", "\"x\\r\\u2028y\\u001e\\\\\""},
        {"\"abc", "\"\\\"abc\""},
        {" padded\t", "\" padded\\t\""},
        {"a\u00a0", "\"a\u00a0\""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(front_matter_value(c.key), c.written) << c.key;
        // Read back, the value is the key as given.
        EXPECT_EQ(front_matter_text(c.written), c.key) << c.key;
        // Whatever the key, the description keeps one front matter of six fields.
        std::string md = format_skill_md(SkillForm::Created, "id", c.key, "2026-01-02T03:04:05Z");
        EXPECT_EQ(extract_fm_value(md, "status"), "draft") << c.key;
        EXPECT_EQ(extract_fm_value(md, "created_at"), "2026-01-02T03:04:05Z") << c.key;
        EXPECT_EQ(extract_fm_value(md, "name"), std::string(c.written)) << c.key;
    }
    // A value not in the quoted form, or not a whole quoted string, stands as it is.
    for (std::string_view plain : {"cache", "a \"b\"", "\"open", "\"a\" b", "'single'"})
        EXPECT_EQ(front_matter_text(plain), plain) << plain;
}

TEST(SkillFiles, DescriptionAndToolForms) {
    EXPECT_EQ(format_skill_md(SkillForm::SelfImprovement, "00ab", "cache", "2026-01-02T03:04:05Z"),
              "---\nskill_id: 00ab\nname: cache\nentity: cache\nstatus: draft\ncreated_at: 2026-01-02T03:04:05Z\n"
              "---\n\n# cache\nAuto-created from repeated failures.\n");
    std::string md = format_skill_md(SkillForm::Created, "00ab", "cache", "2026-01-02T03:04:05Z");
    EXPECT_TRUE(md.ends_with("# cache\n\nSkill for handling cache queries.\n\n## Trigger\n"
                             "Activates on queries relating to `cache`.\n\n## Steps\n"
                             "1. Check source files for `cache`\n2. Extract structural information\n"
                             "3. Build belief artifact\n4. Cross-reference with existing beliefs\n"
                             "5. Generate answer\n"))
        << md;
    EXPECT_EQ(format_tool_py(SkillForm::Created, "cache"),
              "\"\"\"Auto-generated skill tool: cache\"\"\"\nimport re\n"
              "TRIGGER = re.compile(r'\\bcache\\b', re.I)\n"
              "def matches(q): return bool(TRIGGER.search(q))\n"
              "def execute(q, ctx): return {'status': 'executed', 'skill': 'cache'}\n");
    EXPECT_EQ(format_tool_py(SkillForm::SelfImprovement, "it's"),
              "def matches(q): return 'it\\'s' in q.lower()\n"
              "def execute(q, ctx): return {'skill': 'it\\'s'}\n");
    EXPECT_EQ(python_string_content("a\"\\\n\r\t\x01\x7f\u0085\u2028\u00e9"),
              "a\\\"\\\\\\n\\r\\t\\x01\\x7f\\x85\\u2028\u00e9");
    EXPECT_EQ(python_regex_literal("a.b_c'd\\ e\n\u00e9\u2029"), "a\\.b_c\\'d\\\\\\ e\\x0a\u00e9\\u2029");
}

TEST(SkillFiles, TestCases) {
    EXPECT_EQ(format_test_cases({}), "[]");
    std::vector<std::string_view> q = {"why \"slow\"", "a\nb"};
    EXPECT_EQ(format_test_cases(q),
              "[\n  {\n    \"expected\": \"should_not_fail\",\n    \"input\": \"why \\\"slow\\\"\"\n  },\n"
              "  {\n    \"expected\": \"should_not_fail\",\n    \"input\": \"a\\nb\"\n  }\n]");
}

TEST(SkillFiles, RegistryRows) {
    EXPECT_EQ(registry_created_row("00ab", "2026-01-02T03:04:05Z", "cache"), "| 00ab | created | 2026-01-02 | cache |\n");
    // The key as given, but for a "|" (escaped) and a line break (a space).
    struct Row {
        std::string_view key, cell;
    } rows[] = {
        {"a|b\nc", "a\\|b c"},
        {"\"abc", "\"abc"},
        {"a\r\nb\rc\u2028d\x0b", "a b c d "},
        {" x\\y ", " x\\y "},
        {"---", "---"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(registry_created_row("1", "2026-01-02T03:04:05Z", r.key),
                  "| 1 | created | 2026-01-02 | " + std::string(r.cell) + " |\n")
            << r.key;

    std::string reg = std::string(kRegistryHead) + "| 12 | created | 2026-01-01 | about 123 |\r\n| 123 | created | 2026-01-01 | x |\n";
    // The row whose id cell is the id is replaced, not the first line holding it.
    EXPECT_EQ(registry_with_promotion(reg, "123", "kept", "2026-02-03"),
              std::string(kRegistryHead) + "| 12 | created | 2026-01-01 | about 123 |\n| 123 | kept | 2026-02-03 | 123 |\n");
    // No row: the promotion row is added last, and the text ends in a line feed.
    EXPECT_EQ(registry_with_promotion("# R\n| 9 | x |", "5", "pruned", "2026-02-03"),
              "# R\n| 9 | x |\n| 5 | pruned | 2026-02-03 | 5 |\n");
    EXPECT_EQ(registry_with_promotion("", "5", "pruned", "d"), "| 5 | pruned | d | 5 |\n");
}

TEST(SkillFiles, FrontMatterStatus) {
    EXPECT_EQ(with_front_matter_status("---\nname: status: draft\n  status: draft\n---\nstatus: draft\n", "pruned"),
              "---\nname: status: draft\n  status: pruned\n---\nstatus: draft\n");
    EXPECT_EQ(with_front_matter_status("---\nstatus:\n---\n", "testing"), "---\nstatus: testing\n---\n");
    EXPECT_EQ(with_front_matter_status("---\nname: x\n---\nstatus: draft", "testing"), std::nullopt);
    EXPECT_EQ(with_front_matter_status("no front matter", "testing"), std::nullopt);
}

TEST(JsonDocuments, ReadAndWritePretty) {
    auto v = parse_json_value(R"({"z":[1,-2,1.5,18446744073709551616,{}],"a":{"b":null,"c":true},"a":"last","m":[]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(pretty_json(*v),
              "{\n  \"a\": \"last\",\n  \"m\": [],\n  \"z\": [\n    1,\n    -2,\n    1.5,\n    1.8446744073709552e+19,\n"
              "    {}\n  ]\n}");
    EXPECT_EQ(pretty_json(parse_json_value("-0").value()), "0");
    EXPECT_EQ(pretty_json(*parse_json_value(" \"\\u00e9\" ")), "\"\u00e9\"");
    for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "01", "\"\xff\"", "1e999"})
        EXPECT_FALSE(parse_json_value(bad).has_value()) << bad;
    std::string deep(200, '[');
    EXPECT_FALSE(parse_json_value(deep + std::string(200, ']')).has_value());
}

// A temporary directory put first on the search path, where a test writes
// the stand-in "python" it needs.
class ChildTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        bin = root / "bin";
        fs::create_directories(bin);
        const char* path = std::getenv("PATH");
        old_path = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        VaultTest::TearDown();
    }
    // A shell script named "python" that gets the harness path as $1 and the
    // case's input as $2.
    void stand_in(std::string_view body) {
        spit(bin / "python", "#!/bin/sh\n" + std::string(body));
        fs::permissions(bin / "python", fs::perms::owner_all);
    }
    fs::path bin;
    std::string old_path;
};

constexpr std::string_view kStandIn =
    "case \"$2\" in\n"
    "  fail) echo \"boom: bad input\" >&2; exit 3 ;;\n"
    "  quiet) exit 4 ;;\n"
    "  signal) kill -9 $$ ;;\n"
    "  slow) sleep 30 ;;\n"
    "  background) sleep 30 & echo $!; exit 0 ;;\n"
    "  linger) sleep 30 & echo \"$$ $!\" > \"$(dirname \"$0\")/../linger.pid\"; sleep 30 ;;\n"
    "  watched) sleep 30 & echo \"$PPID $$ $!\" > \"$(dirname \"$0\")/../watched.tmp\";\n"
    "    mv \"$(dirname \"$0\")/../watched.tmp\" \"$(dirname \"$0\")/../watched.pid\"; sleep 30 ;;\n"
    "  harness) case \"$1\" in /*) ;; *) exit 5 ;; esac; cat \"$1\" >&2; exit 1 ;;\n"
    "  descriptors)\n"
    "    [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || { echo stdin >&2; exit 1; }\n"
    "    for fd in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && { echo \"fd $fd\" >&2; exit 1; }; done\n"
    "    exit 0 ;;\n"
    "  big) head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 0 ;;\n"
    "  parent) readlink \"/proc/$PPID/exe\" ;;\n"
    "  hold) while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 0 ;;\n"
    "esac\n"
    "exit 0\n";

// Whether a process runs: it is neither gone nor a zombie (ended but not
// yet reaped by whoever adopted it).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Whether a process ends within 20 s, however busy the machine: well before
// the 30 s that the stand-in's processes sleep.
bool ends_soon(int pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The time limit of a run that should end on its own: it only bounds a hang.
constexpr std::chrono::milliseconds kHangLimit{60000};

TEST_F(ChildTest, RunChild) {
    stand_in(kStandIn);
    // A descriptor left open without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto run = [](std::string input, std::chrono::milliseconds limit = kHangLimit) {
        return run_child(kWatcher, "python", {"python", "/h.py", std::move(input)}, limit);
    };
    ChildOutcome o = run("descriptors");
    ::close(leaked);
    EXPECT_TRUE(o.started);
    EXPECT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;

    o = run("fail");
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(o.err, "boom: bad input\n");

    o = run("signal");
    EXPECT_FALSE(o.exited);
    EXPECT_EQ(o.signal, 9);

    auto start = std::chrono::steady_clock::now();
    o = run("slow", std::chrono::milliseconds(300));
    EXPECT_TRUE(o.timed_out);
    EXPECT_FALSE(o.exited);
    // A child that leaves a descendant holding its pipes is done when it
    // ends, and the descendant, left in its process group, is ended too.
    o = run("background");
    EXPECT_TRUE(o.exited && o.exit_code == 0);
    // Neither run waited for the 30 s sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(ends_soon(std::stoi(o.out))) << o.out;

    o = run("big");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out.size(), 64u * 1024);  // the rest was read and dropped
    EXPECT_EQ(o.err.size(), 64u * 1024);

    // The child's parent is the watcher program, not a copy of this process.
    EXPECT_EQ(run("parent").out, fs::canonical(kWatcher).string() + "\n");

    o = run_child(kWatcher, "no-such-program-here", {"x"}, std::chrono::milliseconds(1000));
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.start_error, "No such file or directory");
    o = run_child(kWatcher, "python", {"python", std::string("a\0b", 3)}, std::chrono::milliseconds(1000));
    EXPECT_FALSE(o.started);
    // Every process started for the runs was reaped.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The program is looked for along the search path as execvp does: a
// directory without it or one whose file may not be run is passed over, a
// file that is no program stops the search.
TEST_F(ChildTest, ProgramSearch) {
    stand_in(kStandIn);
    fs::path denied = root / "denied", broken = root / "broken";
    fs::create_directories(denied);
    fs::create_directories(broken);
    spit(denied / "python", "#!/bin/sh\nexit 9\n");
    fs::permissions(denied / "python", fs::perms::owner_read);
    spit(broken / "python", "not a program");
    fs::permissions(broken / "python", fs::perms::owner_all);
    struct Case {
        std::string path;
        std::string start_error;  // empty: the stand-in ran
    } cases[] = {
        {(root / "missing").string() + ":" + denied.string() + ":" + bin.string(), ""},
        {(root / "missing").string() + ":" + denied.string(), "Permission denied"},
        {broken.string() + ":" + bin.string(), "Exec format error"},
        {(bin / "python").string() + ":" + bin.string(), ""},  // a file where a directory belongs
    };
    for (const Case& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        ChildOutcome o = run_child(kWatcher, "python", {"python", "/h.py", "quiet"}, kHangLimit);
        EXPECT_EQ(o.start_error, c.start_error) << c.path;
        EXPECT_EQ(o.started, c.start_error.empty()) << c.path;
        if (o.started) EXPECT_EQ(o.exit_code, 4) << c.path;
    }
    // A program named by a path is run as it is.
    ChildOutcome o = run_child(kWatcher, (bin / "python").string(), {"python", "/h.py", "quiet"}, kHangLimit);
    EXPECT_EQ(o.exit_code, 4);
}

// How the host handles its children (a SIGCHLD handler that reaps every
// ended child, or SIGCHLD ignored) changes nothing of an outcome.
void reap_every_child(int) {
    int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

TEST_F(ChildTest, OutcomeDoesNotDependOnTheHostsChildHandling) {
    stand_in(kStandIn);
    struct Handling {
        const char* name;
        void (*handler)(int);
    } handlings[] = {{"reaping handler", reap_every_child}, {"ignored", SIG_IGN}};
    for (const Handling& h : handlings) {
        struct sigaction sa {}, old {};
        sa.sa_handler = h.handler;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(::sigaction(SIGCHLD, &sa, &old), 0);
        auto run = [](std::string input, std::chrono::milliseconds limit = kHangLimit) {
            return run_child(kWatcher, "python", {"python", "/h.py", std::move(input)}, limit);
        };
        ChildOutcome o = run("fail");
        EXPECT_TRUE(o.exited) << h.name;
        EXPECT_EQ(o.exit_code, 3) << h.name;
        EXPECT_EQ(o.err, "boom: bad input\n") << h.name;
        o = run("signal");
        EXPECT_EQ(o.signal, 9) << h.name;
        o = run("slow", std::chrono::milliseconds(300));
        EXPECT_TRUE(o.timed_out) << h.name;
        o = run("ok");
        EXPECT_TRUE(o.exited && o.exit_code == 0) << h.name;
        ::sigaction(SIGCHLD, &old, nullptr);
    }
}

// The watcher keeps no descriptor of the host's: a pipe the host closes
// while the child runs is at its end for the reader at once.
struct ClosingHost : testing::CountingHost {
    int read_end = -1, write_end = -1;
    bool hung_up = false;
    void check() override {
        if (write_end >= 0) ::close(std::exchange(write_end, -1));
        pollfd fd{read_end, POLLIN, 0};
        if (::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP) != 0) hung_up = true;
    }
};

TEST_F(ChildTest, WatcherHoldsNoDescriptorOfTheHost) {
    stand_in(kStandIn);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inherited by a fork
    ClosingHost host;
    host.read_end = fds[0];
    host.write_end = fds[1];
    ChildOutcome o = run_child(kWatcher, "python", {"python", "/h.py", "slow"}, std::chrono::milliseconds(500), &host);
    ::close(fds[0]);
    EXPECT_TRUE(o.timed_out);
    EXPECT_TRUE(host.hung_up);
}

// A watcher program that cannot be started fails the run with its reason,
// and leaves no process behind.
TEST_F(ChildTest, WatcherThatCannotBeStarted) {
    stand_in(kStandIn);
    fs::path missing = root / "missing-watcher", unrunnable = root / "unrunnable-watcher";
    fs::copy_file(kWatcher, unrunnable);
    fs::permissions(unrunnable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string watcher, start_error;
    } cases[] = {
        {"", "cannot start the case watcher: the path of its program is not known"},
        {missing.string(), "cannot start the case watcher " + missing.string() + ": No such file or directory"},
        {unrunnable.string(), "cannot start the case watcher " + unrunnable.string() + ": Permission denied"},
        {std::string("a\0b", 3), "cannot start the case watcher: its path contains a NUL character"},
    };
    for (const Case& c : cases) {
        ChildOutcome o = run_child(c.watcher, "python", {"python", "/h.py", "ok"}, kHangLimit);
        EXPECT_FALSE(o.started) << c.watcher;
        EXPECT_EQ(o.start_error, c.start_error);
    }
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A host that, once the case runs ("watched" has written the ids of its
// watcher, itself and the process it started), stops or kills the watcher
// (its own child, not yet reaped, so the id is still the watcher's), and
// from then on throws from its check when asked to, as Ctrl-C does.
struct UnansweringHost : testing::CountingHost {
    fs::path pid_file;
    int signal = SIGSTOP;
    bool then_throw = false;
    pid_t watcher = 0, child = 0, descendant = 0;
    void check() override {
        if (watcher == 0) {
            std::error_code ec;
            if (!fs::exists(pid_file, ec)) return;
            std::ifstream(pid_file) >> watcher >> child >> descendant;
            ::kill(watcher, signal);
            return;
        }
        if (then_throw) throw std::runtime_error("stopped by the host");
    }
};

// Whether the kernel signals a process group through a process descriptor
// (Linux 6.9): without it, a host whose watcher does not answer can kill the
// case's own process but not what it started in its group.
bool signals_groups_through_descriptors() {
    const int fd = watcher::open_pidfd(::getpid());
    if (fd < 0) return false;
    const bool can = watcher::send_signal(fd, 0, watcher::kToGroup) == 0 || errno != EINVAL;
    ::close(fd);
    return can;
}

// A watcher that does not answer holds the host no longer than the case's
// limit and a grace: the host then kills the case (through its process
// descriptor, with its group) and the watcher itself, reaps the watcher and
// counts the case as stopped at its limit. When its check throws, it gives
// the stopped watcher the grace to end the case before it does the same;
// a watcher gone without a report leaves the case's end unknown.
TEST_F(ChildTest, WatcherThatDoesNotAnswer) {
    stand_in(kStandIn);
    struct Case {
        const char* name;
        int signal;
        bool then_throw;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"stopped", SIGSTOP, false, std::chrono::milliseconds(2000)},
        {"stopped, then the check throws", SIGSTOP, true, std::chrono::milliseconds(60000)},
        {"killed", SIGKILL, false, std::chrono::milliseconds(60000)},
    };
    for (const Case& c : cases) {
        UnansweringHost host;
        host.pid_file = root / "watched.pid";
        host.signal = c.signal;
        host.then_throw = c.then_throw;
        fs::remove(host.pid_file);
        const auto start = std::chrono::steady_clock::now();
        ChildOutcome o;
        if (c.then_throw) {
            EXPECT_THROW(run_child(kWatcher, "python", {"python", "/h.py", "watched"}, c.limit, &host),
                         std::runtime_error)
                << c.name;
        } else {
            o = run_child(kWatcher, "python", {"python", "/h.py", "watched"}, c.limit, &host);
        }
        // Well before the stand-in's 30 s sleeps end (a watcher left
        // stopped held the host for ever).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << c.name;
        ASSERT_GT(host.watcher, 0) << c.name;
        if (!c.then_throw) {
            EXPECT_TRUE(o.started) << c.name;
            EXPECT_EQ(o.timed_out, c.signal == SIGSTOP) << c.name;
            EXPECT_FALSE(o.exited) << c.name;
            EXPECT_EQ(o.signal, 0) << c.name;
        }
        EXPECT_EQ(host.entered, host.left) << c.name;
        EXPECT_TRUE(ends_soon(host.child)) << c.name;
        if (signals_groups_through_descriptors()) {
            EXPECT_TRUE(ends_soon(host.descendant)) << c.name;
        } else {
            ::kill(host.descendant, SIGKILL);
        }
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << c.name << ": the watcher was not reaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

// The watcher reports what it runs short of with the system's error rather
// than end: a descriptor for the case's own setup before exec, a process for
// the case. It is started here by hand, as its host would, under a limit of
// one descriptor (the first one free for the loader; not under
// AddressSanitizer, whose runtime needs more) or of one process (as another
// user when the test runs as root, which has no process limit).
TEST_F(ChildTest, WatcherReportsAShortage) {
    // A copy of the watcher that another user may run.
    char shared_tmpl[] = "/tmp/corvane-watcher-XXXXXX";
    if (::mkdtemp(shared_tmpl) == nullptr) GTEST_SKIP() << "no /tmp to share the watcher from";
    const fs::path shared = shared_tmpl, copy = shared / "watcher";
    struct Removed {
        fs::path dir;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } removed{shared};
    fs::copy_file(kWatcher, copy);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    struct Case {
        const char* name;
        int resource;
        int32_t kind, error;
    } cases[] = {
        {"descriptors", RLIMIT_NOFILE, watcher::kExecFailed, EMFILE},
        {"processes", RLIMIT_NPROC, watcher::kForkFailed, EAGAIN},
    };
    for (const Case& c : cases) {
        if (c.resource == RLIMIT_NOFILE && testing::kAddressSanitizer) continue;
        int out[2], err[2], channel[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(err), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
        Strings args = {copy.string(),          std::to_string(out[1]), std::to_string(err[1]),
                        std::to_string(channel[1]), std::to_string(::getpid()), "60000", "", "true", "true"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (c.resource == RLIMIT_NPROC && ::getuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(126);
            rlimit one{1, RLIM_INFINITY};
            if (::getrlimit(c.resource, &one) != 0) ::_exit(126);
            one.rlim_cur = 1;
            if (::setrlimit(c.resource, &one) != 0) ::_exit(126);
            if (c.resource == RLIMIT_NOFILE) ::close(0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        for (int fd : {out[1], err[1], channel[1]}) ::close(fd);
        // The first record (none comes from the case's process here: it
        // cannot start). The wait bounds a hang.
        watcher::StatusRecord r{};
        std::string got;
        while (got.size() < sizeof r) {
            pollfd fd{channel[0], POLLIN, 0};
            if (::poll(&fd, 1, 60000) != 1) break;
            char buf[sizeof r];
            ssize_t n = ::read(channel[0], buf, sizeof r - got.size());
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.size() == sizeof r) std::memcpy(&r, got.data(), sizeof r);
        const char release = watcher::kRelease;
        ::send(channel[0], &release, 1, MSG_NOSIGNAL);
        // Under a limit of one descriptor the watcher cannot poll its two
        // (no host can pass it so low a limit: the host needs six for the
        // pipes and channel), so it is ended here, as is one that hangs.
        pollfd ended{channel[0], POLLRDHUP, 0};
        if (c.resource == RLIMIT_NOFILE || ::poll(&ended, 1, 60000) != 1) ::kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (c.resource != RLIMIT_NOFILE) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
        }
        EXPECT_EQ(got.size(), sizeof r) << c.name;
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.value, c.error) << c.name << ": " << std::strerror(r.value);
        for (int fd : {out[0], err[0], channel[0]}) ::close(fd);
    }
}

// A host that forks (without exec) while a case runs, as a Python host's
// os.fork() or fork pool does from another thread: the fork inherits every
// descriptor of the host, and waits until the test closes `release` (or a
// minute has passed). After forking, its check throws when `then_throw`.
struct ForkingHost : testing::CountingHost {
    fs::path forked_marker;
    int release_read = -1, release_write = -1;
    bool then_throw = false;
    pid_t forked = -1;
    void check() override {
        if (forked < 0) {
            forked = ::fork();
            if (forked == 0) {
                ::close(release_write);
                pollfd fd{release_read, POLLIN, 0};
                ::poll(&fd, 1, 60000);
                ::_exit(0);
            }
            std::ofstream(forked_marker).put('x');
            return;
        }
        if (then_throw) throw std::runtime_error("stopped by the host");
    }
};

// The run ends once its child is reported, or once the host's check throws,
// while the fork still runs: nothing of the run waits for it.
TEST_F(ChildTest, ForkOfTheHostDoesNotHoldTheRun) {
    stand_in(kStandIn);
    for (bool then_throw : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ForkingHost host;
        host.forked_marker = root / ("forked-" + std::to_string(then_throw));
        host.release_read = fds[0];
        host.release_write = fds[1];
        host.then_throw = then_throw;
        // "hold" ends once the host has forked; "slow" runs until it is stopped.
        const char* input = then_throw ? "slow" : "hold";
        auto run = [&] {
            return run_child(kWatcher, "python", {"python", host.forked_marker.string(), input},
                             std::chrono::milliseconds(20000), &host);
        };
        if (then_throw) {
            EXPECT_THROW(run(), std::runtime_error);
        } else {
            ChildOutcome o = run();
            EXPECT_TRUE(o.exited && o.exit_code == 0) << o.err;
        }
        ASSERT_GT(host.forked, 0);
        EXPECT_EQ(::waitpid(host.forked, nullptr, WNOHANG), 0) << "the run waited for the fork to end";
        EXPECT_EQ(host.entered, host.left);
        ::close(fds[1]);
        EXPECT_EQ(::waitpid(host.forked, nullptr, 0), host.forked);
        ::close(fds[0]);
        // The watcher was reaped (and with it the case's process).
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << then_throw;
        EXPECT_EQ(errno, ECHILD);
    }
}

// The processes (zombies too) whose parent (`field` 1), process group (2)
// or session (3) is `id`, as /proc/ID/stat gives them after the name:
// state, parent, group, session.
std::vector<pid_t> processes_in(int field, pid_t id) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string value;
        for (int i = 0; i <= field && fields >> value; ++i) {
        }
        if (value == std::to_string(id)) found.push_back(std::stoi(name));
    }
    return found;
}

// For its scope this process is a child subreaper, as a container's PID 1
// is: every orphan below it becomes its child. As it ends it kills the
// processes of `groups` and `sessions` that are left (a failed run's) and
// reaps every child it has.
struct SubreaperScope {
    std::vector<pid_t> groups, sessions;
    SubreaperScope() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~SubreaperScope() {
        for (int round = 0; round < 100; ++round) {
            for (pid_t g : groups)
                for (pid_t pid : processes_in(2, g)) ::kill(pid, SIGKILL);
            for (pid_t s : sessions)
                for (pid_t pid : processes_in(3, s)) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pid_t r;
            while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            }
            if (r < 0 && errno == ECHILD) break;
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// The listing of this process's children by the kernel's list and by a
// scan of /proc agree, and find a child running, one in a session of its
// own, a stopped one and one that has ended and is not yet reaped.
TEST(WatcherChildren, ListedAndScannedAlike) {
    std::vector<pid_t> made;
    for (int kind = 0; kind < 4; ++kind) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (kind == 1) ::setsid();
            if (kind == 2) ::raise(SIGSTOP);
            if (kind == 3) ::_exit(0);
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        made.push_back(pid);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(made[2], &status, WUNTRACED), made[2]);
    EXPECT_TRUE(WIFSTOPPED(status));
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(made[3]), &info, WEXITED | WNOWAIT), 0);
    std::vector<pid_t> listed, scanned;
    const bool has_list = watcher::for_each_listed_child([&](pid_t pid) { listed.push_back(pid); });
    EXPECT_TRUE(watcher::for_each_child_by_scan([&](pid_t pid) { scanned.push_back(pid); }));
    for (pid_t pid : made) ::kill(pid, SIGKILL);
    for (pid_t pid : made) ::waitpid(pid, nullptr, 0);
    std::sort(made.begin(), made.end());
    std::sort(listed.begin(), listed.end());
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, made);
    if (has_list) {
        EXPECT_EQ(listed, made);
    }
}

// A case that leaves processes behind: one in its group, one in a session
// of its own, a stopped one, and one that started 20 more in a session of
// its own. It writes its group and the three sessions to files of
// "orphans/", renamed into place once written, then ends as its input says.
constexpr std::string_view kLeavesOrphans = R"(d="$(dirname "$0")/../orphans"
sleep 30 &
setsid sh -c 'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 30' sh "$d/session" &
setsid sh -c 'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; kill -STOP $$' sh "$d/stopped" &
setsid sh -c 'for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do sleep 30 & done
  echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; wait' sh "$d/forking" &
while [ ! -e "$d/session" ] || [ ! -e "$d/stopped" ] || [ ! -e "$d/forking" ]; do sleep 0.01; done
echo $$ > "$d/group.tmp"; mv "$d/group.tmp" "$d/group"
case "$2" in
  fail) exit 3 ;;
  slow) sleep 30 ;;
esac
exit 0
)";

// A host whose check throws once the case has left its processes, as Ctrl-C does.
struct ThrowingOnceReady : testing::CountingHost {
    fs::path ready;
    void check() override {
        std::error_code ec;
        if (fs::exists(ready, ec)) throw std::runtime_error("stopped by the host");
    }
};

// However the case ends, nothing it left behind outlives the run, in its
// group or not, stopped or forking, and a host that is a subreaper is left
// no zombie: the watcher adopts them, kills them and reaps them. The case's
// outcome is its own.
TEST_F(ChildTest, WhatTheCaseLeavesEndsWithTheRun) {
    stand_in(kLeavesOrphans);
    struct Case {
        const char* name;
        const char* input;
        std::chrono::milliseconds limit;
        bool host_throws;
    } cases[] = {
        {"returns", "ok", kHangLimit, false},
        {"fails", "fail", kHangLimit, false},
        {"passes its limit", "slow", std::chrono::milliseconds(5000), false},
        {"the host's check throws", "slow", kHangLimit, true},
    };
    for (const Case& c : cases) {
        const fs::path orphans = root / "orphans";
        fs::remove_all(orphans);
        fs::create_directories(orphans);
        SubreaperScope scope;
        ThrowingOnceReady host;
        host.ready = orphans / "group";
        ChildOutcome o;
        const auto start = std::chrono::steady_clock::now();
        if (c.host_throws) {
            EXPECT_THROW(run_child(kWatcher, "python", {"python", "/h.py", c.input}, c.limit, &host),
                         std::runtime_error)
                << c.name;
        } else {
            o = run_child(kWatcher, "python", {"python", "/h.py", c.input}, c.limit);
        }
        // Well before the 30 s sleeps end: the run waited for none of them.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << c.name;
        std::map<std::string, pid_t> ids;
        for (const char* name : {"group", "session", "stopped", "forking"}) {
            ids[name] = std::atoi(slurp(orphans / name).c_str());
            ASSERT_GT(ids[name], 0) << c.name << " " << name;
        }
        scope.groups = {ids["group"]};
        scope.sessions = {ids["session"], ids["stopped"], ids["forking"]};
        // The outcome is the case's own.
        if (!c.host_throws) {
            EXPECT_EQ(o.timed_out, c.limit < kHangLimit) << c.name;
            EXPECT_EQ(o.exited, !o.timed_out) << c.name;
            EXPECT_EQ(o.exit_code, std::string_view(c.input) == "fail" ? 3 : 0) << c.name << o.err;
        }
        EXPECT_EQ(processes_in(2, ids["group"]), std::vector<pid_t>{}) << c.name;
        for (const char* name : {"session", "stopped", "forking"})
            EXPECT_EQ(processes_in(3, ids[name]), std::vector<pid_t>{}) << c.name << " " << name;
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << c.name << ": a child was left to this host";
        EXPECT_EQ(errno, ECHILD) << c.name;
    }
}

// A host whose check, once the case has written its parent's id (the
// watcher's), counts the watcher's children other than the case, and then
// makes the file `go`; it throws once none is left, or 15 s after.
struct WatchingAdopted : testing::CountingHost {
    fs::path pid_file, go;
    pid_t watcher = 0, case_pid = 0;
    size_t first_seen = 0;
    std::chrono::steady_clock::time_point since;
    size_t adopted() const {
        std::vector<pid_t> children = processes_in(1, watcher);
        return children.size() - static_cast<size_t>(std::count(children.begin(), children.end(), case_pid));
    }
    void check() override {
        if (watcher == 0) {
            std::error_code ec;
            if (!fs::exists(pid_file, ec)) return;
            std::ifstream(pid_file) >> watcher >> case_pid;
            first_seen = adopted();
            std::ofstream(go).put('x');
            since = std::chrono::steady_clock::now();
            return;
        }
        const size_t left = adopted();
        if (left == 0 || std::chrono::steady_clock::now() - since > std::chrono::seconds(15))
            throw std::runtime_error(left == 0 ? "none left" : "some left");
    }
};

// Processes the case leaves behind that end while it runs (10 left by
// subshells, which end once the host says so) are reaped by the watcher
// meanwhile, not kept as zombies until the case ends.
TEST_F(ChildTest, WhatTheCaseLeavesIsReapedAsItEnds) {
    stand_in(R"(d="$(dirname "$0")/.."
for i in 1 2 3 4 5 6 7 8 9 10; do
  (sh -c 'while [ ! -e "$1" ]; do sleep 0.05; done' sh "$d/go" &)
done
echo "$PPID $$" > "$d/adopting.tmp"; mv "$d/adopting.tmp" "$d/adopting.pid"
sleep 30
)");
    WatchingAdopted host;
    host.pid_file = root / "adopting.pid";
    host.go = root / "go";
    try {
        run_child(kWatcher, "python", {"python", "/h.py", "x"}, kHangLimit, &host);
        ADD_FAILURE() << "the host's check did not end the run";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "none left");
    }
    EXPECT_EQ(host.first_seen, 10u);  // adopted by the watcher as the subshells ended
}

// With descriptors running out, a run throws the system's error (no
// descriptor or process is left behind) until it has the six it needs for
// its pipes and channel; the case's process descriptor then finds a place
// among those the write ends left.
TEST_F(ChildTest, DescriptorsRunningOut) {
    stand_in(kStandIn);
    auto open_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 256; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
        return n;
    };
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    // What each run threw, looked at once descriptors are free again (the
    // sanitizers' checks of a call need some).
    std::vector<std::exception_ptr> thrown(8);
    for (size_t free_fds = 0; free_fds < thrown.size() && filler.size() > 7; ++free_fds) {
        for (size_t i = 0; i < free_fds; ++i) ::close(filler[filler.size() - 1 - i]);
        auto before = open_fds();
        try {
            ChildOutcome o = run_child(kWatcher, "python", {"python", "/h.py", "fail"}, kHangLimit);
            EXPECT_GE(free_fds, 6u);
            EXPECT_EQ(o.exit_code, 3) << free_fds << " " << o.start_error;
            EXPECT_EQ(o.err, "boom: bad input\n") << free_fds;
        } catch (...) {
            thrown[free_fds] = std::current_exception();
        }
        EXPECT_EQ(open_fds(), before) << free_fds;
        for (size_t i = 0; i < free_fds; ++i)
            filler[filler.size() - 1 - i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (size_t free_fds = 0; free_fds < thrown.size(); ++free_fds) {
        EXPECT_EQ(thrown[free_fds] != nullptr, free_fds < 6) << free_fds;
        if (thrown[free_fds] == nullptr) continue;
        try {
            std::rethrow_exception(thrown[free_fds]);
        } catch (const corvane::IOError& e) {
            EXPECT_EQ(e.os_error(), EMFILE) << free_fds;
            EXPECT_FALSE(e.has_path());
            EXPECT_STREQ(e.what(), "Too many open files");
        } catch (...) {
            ADD_FAILURE() << free_fds << ": not an IOError";
        }
    }
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A skill directory with the given tool script and test inputs.
std::string make_skill(const CogOpsEngine& engine, std::vector<std::string_view> inputs) {
    CreatedSkill s = engine.create_skill("cache", inputs);
    EXPECT_TRUE(s.ok) << s.error;
    return s.skill_id;
}

// A host that counts its sections and, once the stand-in has written its
// process ids, throws from its check as a signal handler would; it notes
// whether the stand-in still ran then.
struct StoppingHost : testing::CountingHost {
    fs::path pid_file;
    bool child_ran = false;
    void check() override {
        EXPECT_FALSE(inside);
        std::error_code ec;
        if (fs::file_size(pid_file, ec) > 0 && !ec) {
            int child = 0;
            std::ifstream(pid_file) >> child;
            child_ran = child > 0 && running(child);
            throw std::runtime_error("stopped by the host");
        }
    }
};

TEST_F(ChildTest, HostCheckThatThrowsEndsTheChildAndItsGroup) {
    stand_in(kStandIn);
    CogOpsEngine engine("vault");
    std::string id = make_skill(engine, {"linger", "linger"});
    fs::path dir = root / "vault" / "evolution" / "skills" / id;
    std::string metrics = slurp(dir / "metrics.json");
    StoppingHost host;
    host.pid_file = root / "linger.pid";
    EXPECT_THROW(engine.benchmark_skill(id, kWatcher, std::chrono::milliseconds(20000), &host), std::runtime_error);
    EXPECT_TRUE(host.child_ran);  // the host was asked while the child ran, not once it had ended
    EXPECT_GT(host.entered, 0);
    EXPECT_EQ(host.entered, host.left);
    // The child was reaped and what it started in its group ended; no
    // harness file is left and the metrics are as they were.
    int child = 0, descendant = 0;
    std::istringstream(slurp(host.pid_file)) >> child >> descendant;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_TRUE(ends_soon(descendant));
    Strings files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Strings{"SKILL.md", "metrics.json", "tests", "tool.py"}));
    EXPECT_EQ(slurp(dir / "metrics.json"), metrics);
}

TEST_F(ChildTest, BenchmarkCasesPassFailAndTimeOut) {
    stand_in(kStandIn);
    CogOpsEngine engine("-vault");  // relative, and beginning with "-"
    std::string id = make_skill(engine, {"ok", "fail", "quiet", "signal", "slow", "harness", "descriptors"});
    // The cases that end on their own do so well within the limit on a busy machine.
    auto r = engine.benchmark_skill(id, kWatcher, std::chrono::milliseconds(2500));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->passed, 2u);
    EXPECT_EQ(r->failed, 5u);
    EXPECT_DOUBLE_EQ(r->fitness, 2.0 / 7.0);
    ASSERT_EQ(r->errors.size(), 5u);
    EXPECT_EQ(r->errors[0], "fail: boom: bad input\n");
    EXPECT_EQ(r->errors[1], "quiet: exited with code 4");
    EXPECT_EQ(r->errors[2], "signal: ended by signal 9");
    EXPECT_EQ(r->errors[3], "slow: stopped after running longer than the time limit of 2.5 s");
    // The harness is the tool script, two line feeds and the entry point;
    // only the first 200 characters of the error output are kept.
    std::string tool = slurp(root / "-vault" / "evolution" / "skills" / id / "tool.py");
    EXPECT_EQ(r->errors[4], "harness: " + (tool + "\n\nif __name__ == '__main__':\n").substr(0, 200));
    // Every harness file is gone.
    for (const auto& entry : fs::directory_iterator(root / "-vault" / "evolution" / "skills" / id))
        EXPECT_FALSE(entry.path().filename().string().starts_with("_bench_harness")) << entry.path();
}

TEST_F(ChildTest, BenchmarkMetrics) {
    stand_in(kStandIn);
    CogOpsEngine engine("vault");
    std::string id = make_skill(engine, {"a", "b"});
    fs::path metrics = root / "vault" / "evolution" / "skills" / id / "metrics.json";
    EXPECT_EQ(slurp(metrics), kInitialMetrics);
    ASSERT_TRUE(engine.benchmark_skill(id, kWatcher).has_value());
    auto r = engine.benchmark_skill(id, kWatcher);
    EXPECT_EQ(r->passed, 2u);
    EXPECT_EQ(r->fitness, 1.0);
    std::string text = slurp(metrics);
    auto doc = parse_json_value(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->keys, (Strings{"failures", "fitness_score", "last_benchmark", "runs", "successes"}));
    EXPECT_EQ(doc->member("runs")->u, 2u);
    EXPECT_EQ(doc->member("successes")->u, 4u);
    EXPECT_TRUE(text.starts_with("{\n  \"failures\": 0,\n  \"fitness_score\": 1.0,\n  \"last_benchmark\": \""));

    // Members the benchmark does not own are kept; counts that are not
    // integers of 0 or more start again from 0.
    spit(metrics, R"({"runs":-1,"successes":2.0,"note":"keep","failures":7})");
    engine.benchmark_skill(id, kWatcher);
    doc = parse_json_value(slurp(metrics));
    EXPECT_EQ(doc->member("note")->string, "keep");
    EXPECT_EQ(doc->member("runs")->u, 1u);
    EXPECT_EQ(doc->member("successes")->u, 2u);
    EXPECT_EQ(doc->member("failures")->u, 7u);
    // An array stays as it is; an unreadable document becomes the five members.
    spit(metrics, "[1, {\"b\": 2}]");
    engine.benchmark_skill(id, kWatcher);
    EXPECT_EQ(slurp(metrics), "[\n  1,\n  {\n    \"b\": 2\n  }\n]");
    spit(metrics, "not json");
    engine.benchmark_skill(id, kWatcher);
    EXPECT_EQ(parse_json_value(slurp(metrics))->keys.size(), 5u);

    // Test cases that are not a list of objects: an input that is not a
    // string runs as the empty text; a list that is not one runs nothing.
    fs::path cases = root / "vault" / "evolution" / "skills" / id / "tests" / "test_cases.json";
    spit(cases, R"([{"input": 5}, "x", {"input": "fail"}, {"input": "a\u0000b"}])");
    r = engine.benchmark_skill(id, kWatcher);
    EXPECT_EQ(r->passed, 2u);
    EXPECT_EQ(r->errors, (Strings{"fail: boom: bad input\n", std::string("a\0b", 3) + ": an argument contains a NUL character"}));
    spit(cases, R"({"input": "fail"})");
    r = engine.benchmark_skill(id, kWatcher);
    EXPECT_EQ(r->passed + r->failed, 0u);
    EXPECT_EQ(r->fitness, 0.0);
}

TEST_F(ChildTest, BenchmarkWithoutPython) {
    // The search path holds only the empty directory: every case fails with
    // the system's reason.
    ::setenv("PATH", bin.c_str(), 1);
    CogOpsEngine engine("vault");
    std::string id = make_skill(engine, {"a"});
    auto r = engine.benchmark_skill(id, kWatcher);
    EXPECT_EQ(r->failed, 1u);
    EXPECT_EQ(r->errors, Strings{"a: No such file or directory"});
    for (std::string_view bad : {"", "..", "a/b", "0000"}) EXPECT_FALSE(engine.benchmark_skill(bad, kWatcher)) << bad;
}

TEST_F(VaultTest, CreateListAndPromote) {
    CogOpsEngine engine(vault);
    EXPECT_TRUE(engine.list_skills().empty());
    std::vector<std::string_view> queries = {"q1", "q2"};
    CreatedSkill s = engine.create_skill("cache", queries);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.path, vault + "/evolution/skills/" + s.skill_id);
    fs::path dir = root / "vault" / "evolution" / "skills" / s.skill_id;
    EXPECT_EQ(slurp(root / "vault" / "evolution" / "registry.md"),
              std::string(kRegistryHead) + "| " + s.skill_id + " | created | " + chrono_iso().substr(0, 10) + " | cache |\n");

    auto skills = engine.list_skills();
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].skill_id, s.skill_id);
    EXPECT_EQ(skills[0].status, "draft");
    EXPECT_EQ(skills[0].name, "cache");
    EXPECT_EQ(skills[0].fitness, 0.0);

    struct Case {
        std::string_view metrics, word, status;
        double fitness;
    } cases[] = {
        {R"({"fitness_score":0.7})", "promoted", "promoted", 0.7},
        {R"({"fitness_score":0.5})", "kept", "testing", 0.5},
        {R"({"fitness_score":0.3})", "pruned", "pruned", 0.3},
        {R"({"fitness_score":1})", "promoted", "promoted", 1.0},
        {R"({"fitness_score":"0.9"})", "pruned", "pruned", 0.0},
        {"broken", "pruned", "pruned", 0.0},
    };
    for (const Case& c : cases) {
        spit(dir / "metrics.json", c.metrics);
        auto p = engine.promote_skill(s.skill_id);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->status_word, c.word) << c.metrics;
        EXPECT_EQ(p->new_status, c.status) << c.metrics;
        EXPECT_EQ(p->fitness, c.fitness) << c.metrics;
        EXPECT_EQ(extract_fm_value(slurp(dir / "SKILL.md"), "status"), c.status);
    }
    std::string registry = slurp(root / "vault" / "evolution" / "registry.md");
    EXPECT_TRUE(registry.ends_with("| " + s.skill_id + " | pruned | " + chrono_iso().substr(0, 10) + " | " +
                                   s.skill_id + " |\n"))
        << registry;

    // A deleted registry is neither written nor made again.
    fs::remove(root / "vault" / "evolution" / "registry.md");
    ASSERT_TRUE(engine.create_skill("other", {}).ok);
    ASSERT_TRUE(engine.promote_skill(s.skill_id).has_value());
    EXPECT_FALSE(fs::exists(root / "vault" / "evolution" / "registry.md"));

    for (std::string_view bad : {"", ".", "..", "../x", "missing"}) EXPECT_FALSE(engine.promote_skill(bad)) << bad;
    spit(root / "vault" / "evolution" / "skills" / "file", "x");
    EXPECT_FALSE(engine.promote_skill("file"));
}

TEST_F(VaultTest, CreateSkillReportsFailedWrites) {
    // The skills directory is a file: nothing can be written.
    CogOpsEngine engine(vault);
    fs::remove_all(root / "vault" / "evolution" / "skills");
    spit(root / "vault" / "evolution" / "skills", "x");
    std::string before = slurp(root / "vault" / "evolution" / "registry.md");
    CreatedSkill s = engine.create_skill("cache", {});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "evolution/skills: Not a directory");
    EXPECT_EQ(slurp(root / "vault" / "evolution" / "registry.md"), before);
    EXPECT_TRUE(engine.list_skills().empty());
    // A folder above the vault's own is named as the vault's path gives it.
    spit(root / "file", "x");
    EXPECT_EQ(write_skill("file/vault", SkillForm::SelfImprovement, "cache", {}).error, "file: Not a directory");
}

// What stands in "skills" but the skills listed: the folders taken meanwhile, and any staging folder left.
static Strings names_in(const fs::path& dir) {
    Strings names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(VaultTest, AnIdTakenBeforeTheRenameGivesTheSkillANewOne) {
    CogOpsEngine engine(vault);
    const fs::path skills = root / "vault" / "evolution" / "skills";
    const fs::path registry = root / "vault" / "evolution" / "registry.md";
    // Each case: how many of the skill's ids another takes (a folder made at
    // each in "skills" as the answer is built, just before the rename). A
    // hundred are all a skill tries: it then fails, leaving nothing.
    for (size_t taken : {size_t{1}, size_t{3}, size_t{100}}) {
        fs::remove_all(skills);
        const std::string rows = slurp(registry);
        Strings answered;
        CreatedSkill s = engine.create_skill("cache", std::vector<std::string_view>{"q"}, nullptr,
                                             [&](const CreatedSkill& c) {
                                                 EXPECT_EQ(c.path, vault + "/evolution/skills/" + c.skill_id);
                                                 answered.push_back(c.skill_id);
                                                 if (answered.size() <= taken) fs::create_directory(skills / c.skill_id);
                                             });
        Strings ids = answered;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "each answer with an id of its own";
        if (taken == 100) {
            ASSERT_FALSE(s.ok);
            EXPECT_EQ(answered.size(), 100u);
            EXPECT_EQ(s.error, "evolution/skills/" + answered.back() + ": File exists");
            EXPECT_EQ(slurp(registry), rows);
            EXPECT_EQ(names_in(skills), ids) << "the taken folders alone";
            continue;
        }
        ASSERT_TRUE(s.ok) << s.error;
        ASSERT_EQ(answered.size(), taken + 1);
        EXPECT_EQ(s.skill_id, answered.back());
        EXPECT_EQ(s.path, vault + "/evolution/skills/" + s.skill_id);
        EXPECT_EQ(names_in(skills), ids) << "the taken folders and the skill";
        for (size_t i = 0; i < taken; ++i) EXPECT_TRUE(fs::is_empty(skills / answered[i]));
        EXPECT_EQ(extract_fm_value(slurp(skills / s.skill_id / "SKILL.md"), "skill_id"), s.skill_id);
        EXPECT_EQ(slurp(registry), rows + "| " + s.skill_id + " | created | " + chrono_iso().substr(0, 10) + " | cache |\n");
    }
}

TEST_F(VaultTest, AnIdTakenBeforeTheRenameGivesTheFlowsSkillANewOne) {
    CogOpsEngine engine(vault, 0);
    const fs::path skills = root / "vault" / "evolution" / "skills";
    // The flow's answer is made anew with the new id: one step of the skill,
    // one line of it in the answer, the choice counted once.
    Strings answered;
    FlowResult r = engine.execute_flow("explain parser", "", false, "", nullptr, [&](const FlowResult& f) {
        ASSERT_EQ(f.steps.size(), 3u);
        answered.push_back(std::get<std::string>(f.steps[2].fields[0].second));
        EXPECT_TRUE(f.answer.ends_with("\nSkill created: " + answered.back())) << f.answer;
        EXPECT_EQ(f.answer.find("Skill created"), f.answer.rfind("Skill created")) << f.answer;
        if (answered.size() == 1) fs::create_directory(skills / answered.back());
    });
    ASSERT_EQ(answered.size(), 2u);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[2].name, "create_skill");
    EXPECT_EQ(std::get<std::string>(r.steps[2].fields[0].second), answered[1]);
    EXPECT_EQ(extract_fm_value(slurp(skills / answered[1] / "SKILL.md"), "skill_id"), answered[1]);
    EXPECT_TRUE(fs::is_empty(skills / answered[0]));
    EXPECT_EQ(engine.route("explain parser", false, "").miss_count, 1u);
}

TEST_F(VaultTest, SkillKeysListAsGiven) {
    CogOpsEngine engine(vault);
    for (std::string_view key : {"\"abc", "a|b", "line\nbreak", " padded ", "x---y"}) {
        fs::remove_all(root / "vault" / "evolution" / "skills");
        CreatedSkill s = engine.create_skill(key, {});
        ASSERT_TRUE(s.ok) << s.error;
        auto skills = engine.list_skills();
        ASSERT_EQ(skills.size(), 1u);
        EXPECT_EQ(skills[0].name, std::string(key));
        EXPECT_EQ(skills[0].status, "draft");
    }
}

// A skill directory, a link to it from the vault and a stand-in "python"
// that leaves a mark when it runs.
class LinkedSkillTest : public ChildTest {
protected:
    void SetUp() override {
        ChildTest::SetUp();
        stand_in("touch \"$(dirname \"$1\")/ran\"\nexit 0\n");
        CogOpsEngine engine("vault");
        CreatedSkill s = engine.create_skill("cache", std::vector<std::string_view>{"q"});
        ASSERT_TRUE(s.ok);
        outside = root / "outside";
        fs::create_directory(outside);
        fs::rename(root / "vault" / "evolution" / "skills" / s.skill_id, outside / "skill");
        metrics = slurp(outside / "skill" / "metrics.json");
        md = slurp(outside / "skill" / "SKILL.md");
    }
    // Nothing ran or changed outside the vault.
    void expect_untouched() {
        EXPECT_FALSE(fs::exists(outside / "skill" / "ran"));
        EXPECT_EQ(slurp(outside / "skill" / "metrics.json"), metrics);
        EXPECT_EQ(slurp(outside / "skill" / "SKILL.md"), md);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside / "skill")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Strings{"SKILL.md", "metrics.json", "tests", "tool.py"}));
    }
    fs::path outside;
    std::string metrics, md;
};

TEST_F(LinkedSkillTest, LinkedSkillDirectoryIsRefused) {
    CogOpsEngine engine("vault");
    fs::create_directory_symlink(outside / "skill", root / "vault" / "evolution" / "skills" / "linked");
    auto b = engine.benchmark_skill("linked", kWatcher);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->error, "evolution/skills/linked is a symbolic link; "
                          "skill directories must be real directories inside the vault");
    EXPECT_EQ(b->passed + b->failed, 0u);
    auto p = engine.promote_skill("linked");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->error, b->error);
    EXPECT_TRUE(engine.list_skills().empty());
    expect_untouched();
    // Copied in as a real directory, the same skill runs.
    fs::remove(root / "vault" / "evolution" / "skills" / "linked");
    fs::copy(outside / "skill", root / "vault" / "evolution" / "skills" / "copied", fs::copy_options::recursive);
    b = engine.benchmark_skill("copied", kWatcher);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->error, "");
    EXPECT_EQ(b->passed, 1u);
    EXPECT_EQ(engine.list_skills().size(), 1u);
}

TEST_F(LinkedSkillTest, LinkedSkillsDirectoryIsRefused) {
    CogOpsEngine engine("vault");
    for (std::string_view linked : {"evolution/skills", "evolution"}) {
        // Either "evolution/skills" leads out of the vault, or "evolution"
        // does, to a directory whose "skills" leads on to the skill.
        fs::remove_all(root / "vault" / "evolution");
        if (linked == "evolution/skills") {
            fs::create_directories(root / "vault" / "evolution");
            fs::create_directory_symlink(outside, root / "vault" / "evolution" / "skills");
        } else {
            fs::create_directories(root / "elsewhere");
            fs::create_directory_symlink(outside, root / "elsewhere" / "skills");
            fs::create_directory_symlink(root / "elsewhere", root / "vault" / "evolution");
        }
        const std::string why =
            std::string(linked) + " is a symbolic link; skill directories must be real directories inside the vault";
        EXPECT_EQ(engine.benchmark_skill("skill", kWatcher).value().error, why);
        EXPECT_EQ(engine.promote_skill("skill").value().error, why);
        EXPECT_TRUE(engine.list_skills().empty());
        CreatedSkill s = engine.create_skill("new", {});
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.error, why);
        expect_untouched();
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace corvane::cogops
