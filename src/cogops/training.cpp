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
#include "base/open_protections.h"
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

// Out of memory throws, as it does anywhere in the export; any other
// failure of a step is the export's failure (false).
bool succeeded(ssize_t r) {
    if (r >= 0) return true;
    if (errno == ENOMEM) throw std::bad_alloc();
    return false;
}

// The kernel's protections as this export meets them: its switches, read
// once per export, and the thread's filesystem user.
struct Protections {
    OpenProtections switches;
    uid_t fsuid = 0;
};

// Where a path leads as open(path, "w") would find it: the symbolic links
// at its end followed, each only where the kernel would follow it for this
// process (may_follow_link: a link is judged on itself, opened without
// being followed, so its owner and its content are one link's), to the
// last name; the directory that holds that name, and what is there.
struct Located {
    fs::path path;                     // the last name's path, links followed
    UniqueFd dir_fd;                   // the directory that holds it (O_PATH)
    struct stat dir {};                // and what it is
    std::optional<struct stat> entry;  // what is at the name; none: nothing
};

// None when a link is not to be followed, the chain is too long, or a step
// fails (the directory is missing, say).
std::optional<Located> locate(fs::path path, const Protections& p) {
    constexpr int kMaxLinks = 40;  // as the kernel follows
    for (int links = 0;; ++links) {
        const fs::path name = path.filename();
        if (name.empty()) return std::nullopt;
        Located at;
        // The directory's own links are followed as any open follows the
        // directories of a path, unchecked ("/." keeps it from being the
        // last name, whose link alone is checked).
        const fs::path parent = path.parent_path();
        UniqueFd dir(::open((parent.empty() ? fs::path(".") : parent / ".").c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!succeeded(dir.get()) || !succeeded(::fstat(dir.get(), &at.dir))) return std::nullopt;
        UniqueFd entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0 && errno == ENOENT) {
            at.path = std::move(path);
            at.dir_fd = std::move(dir);
            return at;
        }
        struct stat st {};
        if (!succeeded(entry.get()) || !succeeded(::fstat(entry.get(), &st))) return std::nullopt;
        if (!S_ISLNK(st.st_mode)) {
            at.path = std::move(path);
            at.dir_fd = std::move(dir);
            at.entry = st;
            return at;
        }
        if (links == kMaxLinks || !may_follow_link(p.switches, at.dir, st, p.fsuid)) return std::nullopt;
        std::optional<std::string> to = read_link(entry.get());
        if (!to) {
            succeeded(-1);  // throws for running out of memory, as every step here
            return std::nullopt;
        }
        path = to->starts_with('/') ? fs::path(std::move(*to)) : parent / *to;
    }
}

// A FIFO or a device, written where it is, if open(path, "w") would open
// it (may_open_to_create). It is judged before it is opened, as an open of
// a FIFO or device may act (a reader of the FIFO sees a writer come and
// go), and what is opened must be what was judged. Opened without
// blocking; a FIFO that has no reader yet is waited for, as a blocking open
// would, in slices the host can end. Without a host nothing could end that
// wait, so the write then fails at once.
bool write_in_place(const fs::path& path, std::string_view content, HostSection* host, const Protections& p) {
    SlicedWait wait(host);
    UniqueFd fd;
    for (;;) {
        std::optional<Located> at = locate(path, p);
        if (!at || !at->entry || S_ISREG(at->entry->st_mode) || S_ISDIR(at->entry->st_mode) ||
            !may_open_to_create(p.switches, at->dir, *at->entry, p.fsuid))
            return false;
        fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() >= 0) {
            struct stat opened {};
            if (!succeeded(::fstat(fd.get(), &opened)) || !same_file(opened, *at->entry)) return false;
            break;
        }
        if (errno != ENXIO || !S_ISFIFO(at->entry->st_mode) || host == nullptr) return false;
        wait.pause();
    }
    bool ok = write_all_in_slices(fd.get(), content, host);
    return fd.close() == 0 && ok;
}

constexpr int kAttempts = 100;  // at a path that keeps changing under other writers

// What an export replaces: the file at the end of the links at a path, as
// it stands, with what the new file keeps of it (none: nothing there yet),
// and the folder that holds it, opened.
struct ExportTarget {
    UniqueFd dir;
    struct stat dir_stat {};
    std::string name;
    std::optional<ReplacedFile> replaced;  // the file judged there
};

// The target at `at`: nothing there (no `probe`), or the file open at
// `probe`, whose attributes are read there (none where they cannot be read
// for want of something; out of memory throws).
std::optional<ExportTarget> export_target_at(Located at, int probe = -1) {
    ExportTarget t{std::move(at.dir_fd), at.dir, at.path.filename().native(), std::nullopt};
    if (probe < 0) return t;
    t.replaced.emplace();
    if (int err = read_replaced_file(probe, t.dir.get(), *t.replaced)) {
        if (err == ENOMEM) throw std::bad_alloc();
        return std::nullopt;
    }
    return t;
}

// The target of an export to `path`, found as open(path, "w") would find it.
// The path is opened for writing, without creating or truncating anything,
// so that the system's checks of a writer apply: the file's permissions
// and its protection of links in shared directories. The links are then
// followed here, each only where the kernel would follow it (locate), to
// learn the target's name and open its folder; what is found at the name
// through that folder must be the file that open let through (or, where
// open found nothing, nothing). A file found there must be one that an open
// that may create would open (may_open_to_create: open(path, "w") refuses
// another user's FIFO or file in a sticky directory where the system's
// switches say so). None when open is refused or would be, or when the path
// keeps changing under other writers.
std::optional<ExportTarget> export_target(const fs::path& path, const Protections& p) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd probe(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (probe.get() < 0 && errno != ENOENT) return std::nullopt;
        std::optional<Located> at = locate(path, p);
        if (!at) return std::nullopt;
        if (probe.get() < 0) {
            if (!at->entry) return export_target_at(std::move(*at));
            continue;  // made meanwhile
        }
        struct stat opened {};
        if (::fstat(probe.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
        // Another writer may have renamed a new file into place meanwhile:
        // looked at again.
        if (!at->entry || !same_file(opened, *at->entry)) continue;
        if (!may_open_to_create(p.switches, at->dir, opened, p.fsuid)) return std::nullopt;
        return export_target_at(std::move(*at), probe.get());
    }
    return std::nullopt;
}

// Whether `there` (nullptr: nothing) is what `t` judged at its name.
bool as_judged(const struct stat* there, const ExportTarget& t) {
    return there != nullptr && t.replaced ? t.replaced->is(*there) : there == nullptr && !t.replaced;
}

// Writes the exported text to `path`. A FIFO or a device keeps the in-place
// write. Any other path gets a file written whole, through a temporary file
// and a rename, so a reader never sees it empty or half written: the target
// export_target finds, where a file there keeps its permissions, owner and
// group as WholeFileWrite allows, and a symbolic link keeps pointing at the
// new file. The temporary file is made, given its owner and mode, renamed
// and removed in the folder that export_target opened (a link among the
// folders of the path that someone re-points meanwhile changes nothing),
// and the new file takes the place of the file it was judged against:
// once the temporary file is locked (a writer through here that replaced
// the file meanwhile is done, and the next waits), a file there that is no
// longer the one judged is judged again, and must still be in that folder;
// what the rename replaces is looked at there just before it. Where that
// changed meanwhile, the export starts again. The system's switches are
// read first: where that runs out the export fails (out of memory throws).
bool write_export(const fs::path& path, std::string_view content, HostSection* host) {
    Protections p;
    if (int err = read_open_protections(p.switches)) {
        if (err == ENOMEM) throw std::bad_alloc();
        return false;
    }
    p.fsuid = filesystem_uid();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return !S_ISDIR(st.st_mode) && write_in_place(path, content, host, p);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::optional<ExportTarget> target = export_target(path, p);
        if (!target) return false;
        WholeFileWrite file(std::move(target->dir), target->name, LockWait{host});
        if (file.error()) return false;
        struct stat now {};
        const bool there = ::fstatat(file.dir(), target->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) {
            if (errno == ENOMEM) throw std::bad_alloc();
            return false;
        }
        if (!as_judged(there ? &now : nullptr, *target)) {
            std::optional<ExportTarget> again = export_target(path, p);
            if (!again) return false;
            if (!same_file(again->dir_stat, target->dir_stat) || again->name != target->name) continue;
            target = std::move(again);
        }
        bool changed = false;
        auto error = file.replace_with(content, target->replaced, [&](const struct stat* at) {
            if (as_judged(at, *target)) return 0;
            changed = true;
            return EAGAIN;
        });
        if (!error) return true;
        if (!changed) return false;
    }
    return false;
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
