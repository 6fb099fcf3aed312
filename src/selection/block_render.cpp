// A conversation block rendered at a resolution, and resolutions chosen by
// how full the context window is.
#include <cinttypes>
#include <cstdio>

#include "base/text.h"
#include "selection/conversation_pruner.h"

namespace corvane::conversation_pruner {

namespace {

// Lines cut at line feeds; a carriage return before a line feed is dropped
// and a final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view s) {
    // "a\r\nb\n" gives ["a", "b"]; "\n" gives one empty line; an empty string gives no lines.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

size_t word_count(std::string_view s) {
    size_t n = 0;
    text::for_each_white_space_piece(s, [&](std::string_view) { ++n; });
    return n;
}

// The pieces between every "." and line feed, trimmed, longer than 5 bytes.
std::vector<std::string_view> sentences_of(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        // Both '.' and line feed end a piece, so "Hi. This is fine.\n" yields only "This is fine":
        // "Hi" and the empty tail are 5 bytes or fewer.
        size_t end = s.find_first_of(".\n", start);
        // When no separator remains, npos as the length takes the rest of the string.
        std::string_view piece = text::trim(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (piece.size() > 5) out.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The first n characters (Unicode scalar values).
std::string_view first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    // Each decode_utf8 call advances i past one character; i ends as the byte length of the
    // prefix, stopping early at the end of s.
    for (size_t k = 0; k < n && i < s.size(); ++k) text::decode_utf8(s, i);
    return s.substr(0, i);
}

std::string_view tool_or(const ConvBlock& b, std::string_view fallback) {
    return b.tool_name ? std::string_view(*b.tool_name) : fallback;
}

// The sizes are summed first so the result allocates once.
std::string concat(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : parts) out += p;
    return out;
}

std::string skeleton(const ConvBlock& b) {
    std::string_view c = b.content;
    switch (b.kind) {
        case BlockKind::Assistant: {
            std::vector<std::string_view> s = sentences_of(c);
            // Four or more sentences keep the first two and the last: sentences A, B, C, D become
            // "A. B. [...] D"; fewer fall back to the first 300 characters.
            if (s.size() >= 4) return concat({s[0], ". ", s[1], ". [...] ", s.back()});
            return std::string(first_chars(c, 300));
        }
        case BlockKind::ToolCall: return concat({"[Tool call: ", tool_or(b, "unknown_tool"), "]"});
        case BlockKind::ToolResult: {
            std::vector<std::string_view> l = lines_of(c);
            if (l.size() < 4) return b.content;
            std::string omitted = std::to_string(l.size() - 3);
            return concat({l[0], "\n", l[1], "\n  ... [", omitted, " lines omitted]\n", l.back()});
        }
        case BlockKind::Thinking: {
            std::vector<std::string_view> l = lines_of(c);
            if (l.size() < 3) return b.content;
            // Keeps the first and last lines; five lines report 3 lines of reasoning.
            std::string inner = std::to_string(l.size() - 2);
            return concat({l[0], "\n  [... ", inner, " lines of reasoning]\n", l.back()});
        }
        case BlockKind::User:
        case BlockKind::System: return b.content;
    }
    // Reached only for a kind value outside the listed cases; the content goes back unchanged.
    return b.content;
}

std::string digest(const ConvBlock& b) {
    std::string_view c = b.content;
    switch (b.kind) {
        case BlockKind::ToolCall: return concat({"[Called ", tool_or(b, "tool"), "]"});
        case BlockKind::ToolResult:
            return concat({"[", tool_or(b, "tool"), " result: ", std::to_string(lines_of(c).size()), " lines, ",
                           std::to_string(word_count(c)), " words]"});
        case BlockKind::Thinking: return concat({"[Reasoning: ", std::to_string(word_count(c)), " words]"});
        case BlockKind::User:
        case BlockKind::Assistant:
        case BlockKind::System: {
            std::vector<std::string_view> l = lines_of(c);
            // Only the first 60 characters of the first line show, and "..." follows even when
            // nothing was cut.
            std::string_view first = l.empty() ? std::string_view() : first_chars(l[0], 60);
            return concat({"[", block_kind_name(b.kind), ": ", first, "...]"});
        }
    }
    return b.content;
}

}  // namespace

std::string compress_block(const ConvBlock& block, Resolution resolution) {
    // Verbatim is checked before the empty test, so empty content stays empty at full resolution
    // while every other resolution names it as "[empty kind]".
    if (resolution == Resolution::Verbatim) return block.content;
    if (block.content.empty()) return concat({"[empty ", block_kind_name(block.kind), "]"});
    switch (resolution) {
        case Resolution::Skeleton: return skeleton(block);
        case Resolution::Digest: return digest(block);
        case Resolution::Fingerprint: {
            char hex[17];
            // The simhash prints as 16 zero-padded lowercase hex digits; the buffer holds those
            // plus the terminating NUL.
            std::snprintf(hex, sizeof hex, "%016" PRIx64, block.simhash);
            return concat({"[", block_kind_name(block.kind), ":", hex, "]"});
        }
        case Resolution::Verbatim: break;
    }
    return block.content;
}

std::vector<std::pair<uint64_t, Resolution>> progressive_thresholds(std::span<const ConvBlock> blocks,
                                                                    size_t recency_cutoff, double u) {
    std::vector<std::pair<uint64_t, Resolution>> out;
    out.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        // old means the block's position comes before recency_cutoff; the pair records
        // blocks[i].index, not the position.
        bool old = i < recency_cutoff;
        Resolution r = Resolution::Verbatim;
        // Below 0.7 every block stays verbatim. At u = 0.88 an old tool call becomes Digest and a
        // recent one Skeleton, any tool result Skeleton (Fingerprint needs 0.9 and old), thinking
        // Digest, and assistant text verbatim (Skeleton needs 0.95 and old); user and system
        // blocks never change.
        if (!(u < 0.7)) {
            switch (blocks[i].kind) {
                case BlockKind::User:
                case BlockKind::System: break;
                case BlockKind::Assistant:
                    if (u >= 0.95 && old) r = Resolution::Skeleton;
                    break;
                case BlockKind::ToolCall:
                    if (u >= 0.85 && old)
                        r = Resolution::Digest;
                    else if (u >= 0.75)
                        r = Resolution::Skeleton;
                    break;
                case BlockKind::ToolResult: r = u >= 0.9 && old ? Resolution::Fingerprint : Resolution::Skeleton; break;
                case BlockKind::Thinking:
                    if (u >= 0.8) r = Resolution::Digest;
                    break;
            }
        }
        out.emplace_back(blocks[i].index, r);
    }
    return out;
}

}  // namespace corvane::conversation_pruner
