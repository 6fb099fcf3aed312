// Training data: chat records asking fixed questions about each trusted
// belief's entity, answered with its body, as JSON Lines.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/host_section.h"
#include "base/strings.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "cogops/cogops.h"
#include "cogops/lines.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxQuestions = 6;
constexpr size_t kAnswerChars = 2000;

bool used(const BeliefArtifact& b) { return !(b.confidence < 0.5) && b.status != "stale"; }

// The class or struct a body line declares ("class Foo"), or none.
std::optional<std::string_view> declared_type(std::string_view line) {
    if (!line.starts_with("- `class ") && !line.starts_with("- `struct ")) return std::nullopt;
    while (line.starts_with("- `")) line.remove_prefix(3);
    line = line.substr(0, line.find('`'));
    line = text::trim(line.substr(0, line.find('(')));
    if (line.size() <= 3) return std::nullopt;
    return line;
}

std::vector<std::string> questions(const BeliefArtifact& b) {
    std::string name = b.entity;
    for (char& c : name)
        if (c == '_' || c == '/') c = ' ';
    std::vector<std::string> q = {"What does " + name + " do?", "Explain the " + name + " module.",
                                  "How does " + name + " work?"};
    if (!b.title.empty() && text::to_lower(b.title) != text::to_lower(b.entity)) q.push_back("What is " + b.title + "?");
    for_each_line(b.body, [&](std::string_view line) {
        if (q.size() >= kMaxQuestions) return;
        if (auto item = declared_type(line)) q.push_back(fill("What does {} in {} do?", {*item, name}));
    });
    if (q.size() > kMaxQuestions) q.resize(kMaxQuestions);
    return q;
}


// Blocks SIGPIPE on this thread while it lives, so that a write to a pipe
// whose reader went away fails (EPIPE) instead of raising SIGPIPE, which
// would end a host that keeps its default action; one that a write raised
// is taken back.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
    ~SigpipeBlocked() {
        if (raised_ && !was_pending_) {
            timespec now{};
            while (::sigtimedwait(&pipe_only_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t pipe_only_, old_mask_;
    bool was_pending_ = false, raised_ = false;
};

// Writes all of `content` to a descriptor that does not block, as room comes
// (so a reader slower than this writer still gets every byte). The wait for
// room is sliced; the host's lock is given up for each slice, and the host's
// check between slices may end the call.
bool write_all_in_slices(int fd, std::string_view content, HostSection* host) {
    constexpr int kSliceMs = 100;
    SigpipeBlocked blocked;
    while (!content.empty()) {
        ssize_t n = -1;
        int err = 0;
        outside_host(host, [&] {
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, kSliceMs);
            if (ready > 0) n = ::write(fd, content.data(), content.size());
            err = ready == 0 ? EAGAIN : errno;
        });
        if (n > 0) {
            content.remove_prefix(static_cast<size_t>(n));
        } else if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
            if (err == EPIPE) blocked.raised();
            return false;
        }
        if (host != nullptr) host->check();
    }
    return true;
}

// A FIFO or a device, written where it is. Opened without blocking; a FIFO
// that has no reader yet is waited for, as a blocking open would, in slices
// the host can end. Without a host nothing could end that wait, so the
// write then fails at once.
bool write_in_place(const char* path, bool fifo, std::string_view content, HostSection* host) {
    SlicedWait wait(host);
    UniqueFd fd;
    for (;;) {
        fd.reset(::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() >= 0 || errno != ENXIO || !fifo || host == nullptr) break;
        wait.pause();
    }
    if (fd.get() < 0) return false;
    bool ok = write_all_in_slices(fd.get(), content, host);
    return fd.close() == 0 && ok;
}

// lstat for the export, where nothing at the path is an answer: 1 found, 0
// nothing there, -1 when it cannot be told (the export then fails as a
// write does). Out of memory throws, as it does anywhere in the export.
int look_at(const char* path, struct stat& st) {
    if (::lstat(path, &st) == 0) return 1;
    if (errno == ENOENT) return 0;
    if (errno == ENOMEM) throw std::bad_alloc();
    return -1;
}

// The content of the symbolic link at `path`, read into a buffer that grows
// until it holds all of it; none when it cannot be read (as look_at).
std::optional<std::string> read_link(const char* path) {
    std::string to(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path, to.data(), to.size());
        if (n < 0) {
            if (errno == ENOMEM) throw std::bad_alloc();
            return std::nullopt;
        }
        if (static_cast<size_t>(n) < to.size()) {
            to.resize(static_cast<size_t>(n));
            return to;
        }
        to.resize(2 * to.size());
    }
}

// The path a chain of symbolic links at `path` leads to (the path itself
// when it is no link or nothing is there); none for a chain too long to
// follow or a link that cannot be read.
std::optional<fs::path> link_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        int found = look_at(path.c_str(), st);
        if (found < 0) return std::nullopt;
        if (found == 0 || !S_ISLNK(st.st_mode)) return path;
        std::optional<std::string> to = read_link(path.c_str());
        if (!to) return std::nullopt;
        path = to->starts_with('/') ? fs::path(std::move(*to)) : path.parent_path() / *to;
    }
    return std::nullopt;
}

// What an export replaces: the file at the end of the links at a path, as
// it stands (none: nothing there yet).
struct ExportTarget {
    fs::path path;
    std::optional<ReplacedFile> replaced;
};

// The target of an export to `path`, found as open(path, "w") would find it.
// The path is opened for writing, without creating or truncating anything,
// so that the system's checks of a writer apply: the file's permissions
// and, for a symbolic link, the system's protection of links in shared
// directories (a link there that another user planted is not followed for
// this process). The links are then followed here, to learn the target's
// name; it must name the file that open let through (or, where open found
// nothing, nothing). None when open is refused, or when the path keeps
// changing under other writers.
std::optional<ExportTarget> export_target(const fs::path& path) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd probe(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (probe.get() < 0 && errno != ENOENT) return std::nullopt;
        std::optional<fs::path> target = link_target(path);
        if (!target || target->filename().empty()) return std::nullopt;
        struct stat there {};
        const int found = look_at(target->c_str(), there);
        if (found < 0) return std::nullopt;
        if (probe.get() < 0) {
            if (found == 0) return ExportTarget{std::move(*target), std::nullopt};
            continue;  // made meanwhile
        }
        struct stat opened {};
        if (::fstat(probe.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
        // Another writer may have renamed a new file into place meanwhile:
        // looked at again.
        if (found == 0 || opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) continue;
        return ExportTarget{std::move(*target), ReplacedFile{opened.st_mode & 07777, opened.st_uid, opened.st_gid}};
    }
    return std::nullopt;
}

// Writes the exported text to `path`. A FIFO or a device keeps the in-place
// write. Any other path gets a file written whole, through a temporary file
// and a rename, so a reader never sees it empty or half written: the target
// export_target finds, where a file there keeps its permissions, owner and
// group as write_file_whole allows, and a symbolic link keeps pointing at
// the new file.
bool write_export(const fs::path& path, std::string_view content, HostSection* host) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return !S_ISDIR(st.st_mode) && write_in_place(path.c_str(), S_ISFIFO(st.st_mode), content, host);
    std::optional<ExportTarget> target = export_target(path);
    return target && !write_file_whole(target->path.parent_path(), target->path.filename().native(), content,
                                       target->replaced, LockWait{host});
}

}  // namespace

std::string escape_json(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 16);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

TrainingData compose_training_data(std::span<const BeliefArtifact> beliefs) {
    TrainingData d;
    for (const BeliefArtifact& b : beliefs) {
        if (!used(b)) {
            ++d.beliefs_skipped;
            continue;
        }
        ++d.beliefs_used;
        std::string head = "{\"messages\":[{\"role\":\"system\",\"content\":\"You are an expert on the " +
                           escape_json(b.entity) +
                           " codebase. Answer questions using your deep understanding of the architecture.\"},"
                           "{\"role\":\"user\",\"content\":\"";
        std::string tail = "\"},{\"role\":\"assistant\",\"content\":\"" +
                           escape_json(text::first_chars(b.body, kAnswerChars)) + "\"}]}";
        for (const std::string& question : questions(b)) {
            if (d.training_pairs > 0) d.text += '\n';
            d.text += head;
            d.text += escape_json(question);
            d.text += tail;
            ++d.training_pairs;
        }
    }
    text::for_each_white_space_piece(d.text, [&](std::string_view) { ++d.total_tokens_approx; });
    return d;
}

bool write_training_file(std::string_view output_path, std::string_view text, HostSection* host) {
    auto path = fs_path(output_path);
    return path && write_export(*path, text, host);
}

TrainingData CogOpsEngine::training_data() const { return compose_training_data(read_all_beliefs(vault_path_)); }

ExportResult CogOpsEngine::export_training_data(std::string_view output_path, HostSection* host) const {
    TrainingData d = training_data();
    ExportResult r;
    r.written = write_training_file(output_path, d.text, host);
    r.beliefs_used = d.beliefs_used;
    r.beliefs_skipped = d.beliefs_skipped;
    r.training_pairs = d.training_pairs;
    r.total_tokens_approx = d.total_tokens_approx;
    return r;
}

}  // namespace corvane::cogops
