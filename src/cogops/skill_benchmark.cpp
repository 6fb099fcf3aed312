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

// Whether the path is there (links followed); running out throws, never
// passes for a missing file (file_reads::status).
bool path_exists(const fs::path& p) {
    struct stat st {};
    return file_reads::status(p.c_str(), st);
}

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

// The harness: a file of its own in the skill directory, created
// exclusively and readable by the owner only, removed when this goes out of
// scope (however the case ends).
class HarnessFile {
public:
    HarnessFile(const fs::path& dir, std::string_view content);
    HarnessFile(const HarnessFile&) = delete;
    HarnessFile& operator=(const HarnessFile&) = delete;
    ~HarnessFile() {
        if (path_) ::unlink(path_->c_str());
    }
    // The path, or none when it could not be written (see error()).
    const std::optional<fs::path>& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::optional<fs::path> path_;
    std::string error_;
};

HarnessFile::HarnessFile(const fs::path& dir, std::string_view content) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "_bench_harness_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1)) + ".py";
        fs::path path = dir / name;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            error_ = std::strerror(errno);
            return;
        }
        path_ = std::move(path);
        int err = write_all(fd.get(), content);
        if (int closed = fd.close(); err == 0) err = closed;
        if (err != 0) {
            error_ = std::strerror(err);
            ::unlink(path_->c_str());
            path_.reset();
        }
        return;
    }
    error_ = std::strerror(EEXIST);
}

// Why a case failed, or none when it passed.
std::optional<std::string> run_case(const fs::path& dir, const fs::path& tool, std::string_view input,
                                    const std::string& watcher, std::chrono::milliseconds limit,
                                    HostSection* host) {
    std::string harness = read_text_file(tool).value_or(std::string());
    harness += "\n\n";
    harness += kHarnessMain;
    ChildOutcome o;
    {
        HarnessFile file(dir, harness);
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
    const std::optional<fs::path>& dir = found.dir;
    const fs::path tool = *dir / "tool.py";
    const fs::path cases_path = *dir / "tests" / "test_cases.json";
    if (path_exists(tool) && path_exists(cases_path)) {
        auto content = read_text_file(cases_path);
        auto cases = content ? parse_json_value(*content) : std::nullopt;
        if (cases && cases->kind == JsonValue::Kind::Array) {
            const fs::path abs_dir = absolute_dir(*dir);
            for (const JsonValue& c : cases->items) {
                const JsonValue* in = c.kind == JsonValue::Kind::Object ? c.member("input") : nullptr;
                std::string_view input = in && in->kind == JsonValue::Kind::String ? std::string_view(in->string)
                                                                                   : std::string_view();
                if (auto reason = run_case(abs_dir, tool, input, watcher, case_limit, host)) {
                    ++r.failed;
                    r.errors.push_back(std::string(input) + ": " + *reason);
                } else {
                    ++r.passed;
                }
            }
        }
    }
    const uint64_t runs = static_cast<uint64_t>(r.passed) + r.failed;
    r.fitness = runs == 0 ? 0.0 : static_cast<double>(r.passed) / static_cast<double>(runs);

    // Read under the lock of the metrics' temporary file, so that another
    // benchmark's counts written meanwhile are added to, not lost, and in
    // the folder they are written to.
    WholeFileWrite metrics_file(*dir, "metrics.json", vault_wait(host));
    if (metrics_file.error()) {
        r.error = "metrics.json: " + *metrics_file.error();
        return r;
    }
    auto metrics_text = read_text_file_at(metrics_file.dir(), "metrics.json", *dir / "metrics.json");
    std::optional<JsonValue> parsed = metrics_text ? parse_json_value(*metrics_text) : std::nullopt;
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
    if (auto error = metrics_file.write(pretty_json(metrics))) {
        r.error = "metrics.json: " + *error;
        return r;
    }
    if (answer) answer(r);
    if (auto error = metrics_file.commit()) r.error = "metrics.json: " + *error;
    return r;
}

}  // namespace corvane::cogops
