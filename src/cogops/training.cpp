// Training data: chat records asking fixed questions about each trusted
// belief's entity, answered with its body, as JSON Lines.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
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


// Writes all of `content` to a descriptor that blocks. A reader that has
// gone away makes the write fail (EPIPE) instead of raising SIGPIPE, which
// would end a host that keeps its default action: the signal is blocked on
// this thread meanwhile and one it raised is taken back.
bool write_all_without_sigpipe(int fd, std::string_view content) {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true, broken = false;
    while (ok && !content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        broken = n < 0 && errno == EPIPE;
        if (ok) content.remove_prefix(static_cast<size_t>(n));
    }
    if (broken && !was_pending) {
        timespec now{};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

// A FIFO or a device, written where it is.
bool write_in_place(const char* path, std::string_view content) {
    // Opened without blocking, so a FIFO without a reader fails at once
    // instead of hanging; then writes block again, so a reader slower than
    // this writer still gets every byte.
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && write_all_without_sigpipe(fd, content);
    return ::close(fd) == 0 && ok;
}

// The path a chain of symbolic links at `path` leads to (the path itself
// when it is no link); none for a chain too long to follow.
std::optional<fs::path> link_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path to = fs::read_symlink(path, ec);
        if (ec) return std::nullopt;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return std::nullopt;
}

// Writes the exported text to `path`. A FIFO or a device keeps the in-place
// write. Any other path gets a file written whole, through a temporary file
// and a rename, so a reader never sees it empty or half written; an existing
// file keeps its permissions (and must be writable, as an in-place write
// would need), and a symbolic link keeps pointing at the new file.
bool write_export(const fs::path& path, std::string_view content) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return !S_ISDIR(st.st_mode) && write_in_place(path.c_str(), content);
    std::optional<fs::path> target = link_target(path);
    if (!target || target->filename().empty()) return false;
    std::optional<unsigned> mode;
    if (::stat(target->c_str(), &st) == 0) {
        if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return false;
        mode = st.st_mode & 07777;
    }
    return !write_file_whole(target->parent_path(), target->filename().native(), content, mode);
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

ExportResult CogOpsEngine::export_training_data(std::string_view output_path) const {
    TrainingData d = compose_training_data(read_all_beliefs(vault_path_));
    ExportResult r;
    auto path = fs_path(output_path);
    r.written = path && write_export(*path, d.text);
    r.beliefs_used = d.beliefs_used;
    r.beliefs_skipped = d.beliefs_skipped;
    r.training_pairs = d.training_pairs;
    r.total_tokens_approx = d.total_tokens_approx;
    return r;
}

}  // namespace corvane::cogops
