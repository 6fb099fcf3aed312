// Training data: chat records asking fixed questions about each trusted
// belief's entity, answered with its body, as JSON Lines.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"
#include "cogops/lines.h"

namespace corvane::cogops {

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


bool write_whole_file(const char* path, std::string_view content) {
    // Not blocking on a FIFO without a reader: that open fails instead.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) content.remove_prefix(static_cast<size_t>(n));
    }
    return ::close(fd) == 0 && ok;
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
    r.written = path && write_whole_file(path->c_str(), d.text);
    r.beliefs_used = d.beliefs_used;
    r.beliefs_skipped = d.beliefs_skipped;
    r.training_pairs = d.training_pairs;
    r.total_tokens_approx = d.total_tokens_approx;
    return r;
}

}  // namespace corvane::cogops
