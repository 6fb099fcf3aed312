// The skill benchmark: every test case of a skill runs its tool script in a
// Python process of its own; the share of cases that end without error is
// the skill's fitness, kept in its metrics file.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/number_format.h"
#include "base/strings.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHarnessMain =
    "if __name__ == '__main__':\n"
    "    import json, sys\n"
    "    q = sys.argv[1] if len(sys.argv) > 1 else ''\n"
    "    r = execute(q, {})\n"
    "    print(json.dumps(r))\n";

constexpr size_t kReasonChars = 200;

// `dir` joined to the working directory, or "./" and `dir` where the
// working directory has no name to give (removed, or not searchable on the
// way); running out throws (file_reads' rule).
fs::path absolute_dir(const fs::path& dir) {
    if (dir.is_absolute()) return dir;
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd == nullptr) {
        file_reads::pass_over_or_throw(errno, ".");
        return fs::path(".") / dir;
    }
    return fs::path(cwd.get()) / dir;
}

// The first `chars` characters of the bytes read as UTF-8, ill-formed
// sequences replaced by U+FFFD.
std::string leading_chars(std::string_view bytes, size_t chars) {
    std::string out;
    for (size_t i = 0, n = 0; i < bytes.size() && n < chars; ++n) text::append_utf8(out, text::decode_utf8(bytes, i));
    return out;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    long long ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : format_double(static_cast<double>(ms) / 1000.0);
}

// Running short of descriptors or memory: a case that could not be set up
// for such a reason says nothing of the skill, so it ends the call.
bool runs_short(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

[[noreturn]] void throw_short(int err, const std::string& path) {
    if (err == ENOMEM) throw std::bad_alloc();
    throw IOError(err, path);
}

// The harness: a file of its own in the skill's folder (open at `dir`, the
// folder's path `dir_path`), created exclusively and readable by the owner
// only, written and removed in that folder, and removed when this goes out
// of scope (however the case ends). It is run by its path: the process
// that runs it has no descriptor of the folder. Running short of
// descriptors or memory to write it throws; any other failure is the
// case's.
class HarnessFile {
public:
    HarnessFile(int dir, const fs::path& dir_path, std::string_view content);
    HarnessFile(const HarnessFile&) = delete;
    HarnessFile& operator=(const HarnessFile&) = delete;
    ~HarnessFile() {
        if (path_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    // The path, or none when it could not be written (see error()).
    const std::optional<fs::path>& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    int dir_;
    std::string name_;
    std::optional<fs::path> path_;
    std::string error_;
};

HarnessFile::HarnessFile(int dir, const fs::path& dir_path, std::string_view content) : dir_(dir) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "_bench_harness_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1)) + ".py";
        fs::path path = dir_path / name;
        UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            const int err = errno;
            if (err == EEXIST) continue;
            if (runs_short(err)) throw_short(err, path.native());
            error_ = std::strerror(err);
            return;
        }
        name_ = std::move(name);
        path_ = std::move(path);
        int err = write_all(fd.get(), content);
        if (int closed = fd.close(); err == 0) err = closed;
        if (err != 0) {
            ::unlinkat(dir, name_.c_str(), 0);
            if (runs_short(err)) {
                const std::string shown = path_->native();
                path_.reset();
                throw_short(err, shown);
            }
            error_ = std::strerror(err);
            path_.reset();
        }
        return;
    }
    error_ = std::strerror(EEXIST);
}

// Why a case failed, or none when it passed. The harness is made of the
// tool's text `tool` and written in the skill's folder open at `dir` (its
// path `dir_path`, absolute).
std::optional<std::string> run_case(int dir, const fs::path& dir_path, std::string tool, std::string_view input,
                                    const std::string& watcher, std::chrono::milliseconds limit,
                                    HostSection* host) {
    std::string harness = std::move(tool);
    harness += "\n\n";
    harness += kHarnessMain;
    ChildOutcome o;
    {
        HarnessFile file(dir, dir_path, harness);
        if (!file.path()) return "cannot write the test harness: " + file.error();
        // An absolute path: a relative one beginning with "-" would be read
        // as an option of the interpreter. Should the host process end
        // during the case, the watcher removes the harness.
        const std::string& harness_path = file.path()->native();
        o = run_child(watcher, "python", {"python", harness_path, std::string(input)}, limit, host, harness_path);
    }
    if (!o.started) return o.start_error;
    if (o.timed_out)
        return fill("stopped after running longer than the time limit of {} s", {seconds_text(limit)});
    if (o.exited && o.exit_code == 0) return std::nullopt;
    if (!o.err.empty()) return leading_chars(o.err, kReasonChars);
    if (o.exited) return "exited with code " + std::to_string(o.exit_code);
    if (o.signal != 0) return "ended by signal " + std::to_string(o.signal);
    return std::string("ended with an unknown status");
}

uint64_t count_member(const JsonValue& metrics, std::string_view key) {
    const JsonValue* v = metrics.member(key);
    return v && v->kind == JsonValue::Kind::Unsigned ? v->u : 0;
}

JsonValue unsigned_value(uint64_t u) {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.u = u;
    return v;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::optional<BenchmarkResult> CogOpsEngine::benchmark_skill(std::string_view skill_id, const std::string& watcher,
                                                             std::chrono::milliseconds case_limit,
                                                             HostSection* host,
                                                             const std::function<void(const BenchmarkResult&)>& answer) const {
    SkillDir found = skill_dir(vault_path_, skill_id);
    BenchmarkResult r;
    r.skill_id = skill_id;
    if (!found.refused.empty()) {
        r.error = std::move(found.refused);
        return r;
    }
    if (!found.dir) return std::nullopt;
    const fs::path& dir = *found.dir;
    // The skill's folder is opened once, before the cases, and its tool, its
    // cases and its metrics are read, and the harness written, through it;
    // its "tests" is opened below it with no link followed.
    found.evolution.reset();
    const int skill = found.folder.get();
    std::optional<JsonValue> cases;
    {
        const fs::path tests_path = dir / "tests";
        OwnFolder tests = open_own_folder(skill, "tests",
                                          "evolution/skills/" + path_text(dir.filename()) + "/tests", tests_path);
        if (!tests.refused.empty()) {
            r.error = std::move(tests.refused);
            return r;
        }
        struct stat st {};
        const fs::path cases_path = tests_path / "test_cases.json";
        if (tests.fd.get() >= 0 && file_reads::status_at(skill, "tool.py", (dir / "tool.py").c_str(), st) &&
            file_reads::status_at(tests.fd.get(), "test_cases.json", cases_path.c_str(), st)) {
            ReadOutcome content = read_text_file_or_error(tests.fd.get(), "test_cases.json", cases_path);
            if (content.too_large) {
                r.error = "tests/test_cases.json: " + content.text;
                return r;
            }
            if (content.ok) cases = parse_json_value(content.text);
        }
    }
    if (cases && cases->kind == JsonValue::Kind::Array) {
        const fs::path abs_dir = absolute_dir(dir);
        for (const JsonValue& c : cases->items) {
            const JsonValue* in = c.kind == JsonValue::Kind::Object ? c.member("input") : nullptr;
            std::string_view input = in && in->kind == JsonValue::Kind::String ? std::string_view(in->string)
                                                                               : std::string_view();
            // The tool is read again for every case, in the skill's folder;
            // one that cannot be read runs as an empty script, and one past
            // the bound ends the call there, its metrics kept.
            ReadOutcome tool = read_text_file_or_error(skill, "tool.py", abs_dir / "tool.py");
            if (tool.too_large) {
                r.error = "tool.py: " + tool.text;
                return r;
            }
            std::string tool_text = tool.ok ? std::move(tool.text) : std::string();
            if (auto reason = run_case(skill, abs_dir, std::move(tool_text), input, watcher, case_limit, host)) {
                ++r.failed;
                r.errors.push_back(std::string(input) + ": " + *reason);
            } else {
                ++r.passed;
            }
        }
    }
    const uint64_t runs = static_cast<uint64_t>(r.passed) + r.failed;
    r.fitness = runs == 0 ? 0.0 : static_cast<double>(r.passed) / static_cast<double>(runs);

    // Read under the lock of the metrics' temporary file, so that another
    // benchmark's counts written meanwhile are added to, not lost, and in
    // the folder they are written to.
    WholeFileWrite metrics_file(std::move(found.folder), "metrics.json", vault_wait(host));
    if (metrics_file.error()) {
        r.error = "metrics.json: " + *metrics_file.error();
        return r;
    }
    ReplacedText metrics_text = metrics_file.read_replaced(dir / "metrics.json");
    if (!metrics_text.too_large.empty()) {
        r.error = "metrics.json: " + metrics_text.too_large;
        return r;
    }
    std::optional<JsonValue> parsed = metrics_text.text ? parse_json_value(*metrics_text.text) : std::nullopt;
    JsonValue metrics;
    if (parsed) {
        metrics = std::move(*parsed);
    } else {
        metrics.kind = JsonValue::Kind::Object;
    }
    if (metrics.kind == JsonValue::Kind::Object) {
        JsonValue fitness;
        fitness.kind = JsonValue::Kind::Float;
        fitness.f = r.fitness;
        JsonValue stamp;
        stamp.kind = JsonValue::Kind::String;
        stamp.string = chrono_iso();
        const uint64_t prev_runs = count_member(metrics, "runs");
        const uint64_t prev_successes = count_member(metrics, "successes");
        const uint64_t prev_failures = count_member(metrics, "failures");
        metrics.set("fitness_score", std::move(fitness));
        metrics.set("runs", unsigned_value(saturating_add(prev_runs, 1)));
        metrics.set("successes", unsigned_value(saturating_add(prev_successes, r.passed)));
        metrics.set("failures", unsigned_value(saturating_add(prev_failures, r.failed)));
        metrics.set("last_benchmark", std::move(stamp));
    }
    auto error = metrics_file.write(pretty_json(metrics));
    if (!error) error = metrics_file.prepare();
    if (error) {
        r.error = "metrics.json: " + *error;
        return r;
    }
    if (answer) answer(r);
    if (auto renamed = metrics_file.rename()) r.error = "metrics.json: " + *renamed;
    return r;
}

}  // namespace corvane::cogops
