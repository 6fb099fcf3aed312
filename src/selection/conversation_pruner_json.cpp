// JSON forms of the conversation pruner: the prune result and the
// thresholds as written, and block lists as read.
#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"
#include "selection/conversation_pruner.h"

namespace corvane::conversation_pruner {

void write_prune_result(json::Writer& w, const PruneResult& r) {
    w.begin_object();
    w.key("assignments");
    w.begin_array();
    for (const auto& [index, resolution] : r.assignments) {
        w.begin_array();
        w.u64(index);
        w.string(resolution_name(resolution));
        w.end_array();
    }
    w.end_array();
    w.key("total_tokens_after");
    w.u64(r.total_tokens_after);
    w.key("total_tokens_before");
    w.u64(r.total_tokens_before);
    w.key("blocks_compressed");
    w.u64(r.blocks_compressed);
    w.key("info_loss");
    w.f64(r.info_loss);
    w.key("method");
    w.string(r.method);
    w.end_object();
}

std::string prune_result_json(const PruneResult& r) {
    std::string out;
    json::Writer w(out);
    write_prune_result(w, r);
    return out;
}

std::string thresholds_json(std::span<const std::pair<uint64_t, Resolution>> pairs) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& [index, resolution] : pairs) {
        w.begin_object();
        w.key("index");
        w.string(std::to_string(index));
        w.key("resolution");
        w.string(resolution_label(resolution));
        w.end_object();
    }
    w.end_array();
    return out;
}

namespace {

// One JSON value, read leniently: its text is taken as it stands and judged
// by kind, so a value of the wrong kind is skipped whole.
struct LooseValue {
    enum Kind { String, Integer, Float, True, False, Other } kind = Other;
    std::string text;  // the string's content; the number's digits
};

LooseValue read_loose(json::Reader& rd, std::string_view input) {
    LooseValue v;
    int c = rd.peek();
    if (c == '"') {
        v.kind = LooseValue::String;
        v.text = rd.read_string();
        return v;
    }
    size_t start = rd.position();
    rd.skip_value();
    std::string_view raw = input.substr(start, rd.position() - start);
    if (raw == "true") {
        v.kind = LooseValue::True;
    } else if (raw == "false") {
        v.kind = LooseValue::False;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        v.kind = raw.find_first_of(".eE") == std::string_view::npos ? LooseValue::Integer : LooseValue::Float;
        v.text = raw;
    }
    return v;
}

// An integer within [0, max], as a Python int converts: true and false are 1
// and 0; anything else (negative, too wide, a float, a string) is none.
std::optional<uint64_t> loose_unsigned(const LooseValue& v, uint64_t max) {
    if (v.kind == LooseValue::True) return 1;
    if (v.kind == LooseValue::False) return 0;
    if (v.kind != LooseValue::Integer) return std::nullopt;
    if (v.text.front() == '-')  // -0 is the int 0; other negatives are refused
        return v.text.find_first_not_of('0', 1) == std::string::npos ? std::optional<uint64_t>(0) : std::nullopt;
    uint64_t x = 0;
    const char* end = v.text.data() + v.text.size();
    auto [p, ec] = std::from_chars(v.text.data(), end, x);
    if (ec != std::errc() || p != end || x > max) return std::nullopt;
    return x;
}

// Any number as a float (the reader refuses floats beyond the range, and
// reads those below it as zero).
std::optional<double> loose_float(const LooseValue& v) {
    if (v.kind == LooseValue::True) return 1.0;
    if (v.kind == LooseValue::False) return 0.0;
    if (v.kind != LooseValue::Integer && v.kind != LooseValue::Float) return std::nullopt;
    double x = 0.0;
    const char* end = v.text.data() + v.text.size();
    auto [p, ec] = std::from_chars(v.text.data(), end, x);
    if (ec == std::errc::result_out_of_range) return v.text.front() == '-' ? -0.0 : 0.0;
    if (ec != std::errc() || p != end || !std::isfinite(x)) return std::nullopt;
    return x;
}

std::optional<std::string> loose_string(LooseValue& v) {
    if (v.kind != LooseValue::String) return std::nullopt;
    return std::move(v.text);
}

}  // namespace

std::vector<ConvBlock> read_blocks(json::Reader& rd, Fingerprint fingerprint) {
    std::vector<ConvBlock> blocks;
    rd.begin_array("a sequence");
    bool first = true;
    while (rd.next_element(first)) {
        BlockFields f;
        rd.begin_object("a block");
        bool first_key = true;
        std::string_view key;
        while (rd.next_key(first_key, key)) {
            std::string k(key);
            rd.expect_colon();
            LooseValue v = read_loose(rd, rd.input());
            // A repeated key counts as its last value, as in a Python dict.
            if (k == "index") {
                f.index = loose_unsigned(v, UINT64_MAX);
            } else if (k == "role") {
                f.role = loose_string(v);
            } else if (k == "content") {
                f.content = loose_string(v);
            } else if (k == "token_count") {
                auto t = loose_unsigned(v, UINT32_MAX);
                f.token_count = t ? std::optional<uint32_t>(static_cast<uint32_t>(*t)) : std::nullopt;
            } else if (k == "tool_name") {
                f.tool_name = loose_string(v);
            } else if (k == "timestamp") {
                f.timestamp = loose_float(v);
            }
        }
        blocks.push_back(make_block(std::move(f), blocks.size(), fingerprint));
    }
    return blocks;
}

}  // namespace corvane::conversation_pruner
