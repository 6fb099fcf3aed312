// The belief file: its name, its text, and the reader of its front matter.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace {

// The pieces of `s` between occurrences of "---", anywhere in the text.
std::vector<std::string_view> split_rules(std::string_view s, size_t max_pieces) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (pieces.size() + 1 < max_pieces) {
        size_t at = find_substring(s.substr(start), "---");
        if (at == std::string_view::npos) break;
        at += start;
        pieces.push_back(s.substr(start, at - start));
        start = at + 3;
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

// The front matter and the rest after it: the second and third pieces of
// the text split at "---" (the third ends at a further "---").
struct Sections {
    std::string_view front_matter, rest;
};

std::optional<Sections> sections(std::string_view content) {
    auto pieces = split_rules(content, 4);
    if (pieces.size() < 3) return std::nullopt;
    return Sections{pieces[1], pieces[2]};
}

// Calls f(line) for each line: lines end at a line feed, one carriage
// return before it is dropped, and a last empty line is not a line.
template <class F>
void for_each_line(std::string_view s, F&& f) {
    while (!s.empty()) {
        size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != b[i]) return false;
    return true;
}

// A decimal floating-point number, the whole text: an optional sign, then
// digits with an optional point and exponent, or inf, infinity or nan in
// any case. Hexadecimal forms, white space and NaN payloads are refused.
std::optional<double> parse_decimal(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
        return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (ascii_iequals(body, "nan")) return std::nan("");
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        if (i == exp_start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // strtod reads out-of-range values as infinities and zeros; the C
    // locale keeps the point the decimal separator whatever the host set.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(s);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

void append_items(std::string& out, const std::vector<std::string>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += '\n';
        out += "  - ";
        out += items[i];
    }
}

}  // namespace

std::string iso_timestamp(int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    // Days to a civil date in the proleptic Gregorian calendar.
    int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

std::string claim_id_from_nanos(unsigned __int128 nanos) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string count;
    for (unsigned __int128 v = nanos; v != 0; v >>= 4) count.insert(count.begin(), kHex[static_cast<int>(v & 15)]);
    if (count.size() < 16) count.insert(0, 16 - count.size(), '0');
    uint32_t subsec = static_cast<uint32_t>(nanos % 1000000000u);
    char tail[9];
    for (int i = 7; i >= 0; --i, subsec >>= 4) tail[i] = kHex[subsec & 15];
    tail[8] = '\0';
    return count + tail;
}

std::string format_confidence(double confidence) {
    if (std::isnan(confidence)) return "NaN";
    if (std::isinf(confidence)) return confidence < 0 ? "-inf" : "inf";
    // to_chars rounds the exact binary value, so only exact ties meet the
    // tie rule, and those go to the even digit.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, confidence, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

std::string belief_file_name(std::string_view entity, std::string_view claim_id) {
    std::string name;
    name.reserve(entity.size() + 12);
    for (size_t i = 0; i < entity.size(); ++i) {
        if (entity.substr(i).starts_with("::")) {
            name += '_';
            ++i;
        } else {
            name += entity[i] == '/' ? '_' : entity[i];
        }
    }
    // The last 8 characters: these are the nanoseconds within the second,
    // which change with every write, unlike the leading digits.
    size_t start = claim_id.size(), chars = 0;
    while (start > 0 && chars < 8) {
        --start;
        if ((static_cast<unsigned char>(claim_id[start]) & 0xC0) != 0x80) ++chars;
    }
    name += '_';
    name += claim_id.substr(start);
    name += ".md";
    return name;
}

std::string format_belief_file(const BeliefArtifact& b, std::string_view last_checked) {
    std::string out;
    out.reserve(b.body.size() + b.title.size() + b.entity.size() + 256);
    out += "---\nclaim_id: ";
    out += b.claim_id;
    out += "\nentity: ";
    out += b.entity;
    out += "\nstatus: ";
    out += b.status;
    out += "\nconfidence: ";
    out += format_confidence(b.confidence);
    out += "\nsources:\n";
    append_items(out, b.sources);
    out += "\nlast_checked: ";
    out += last_checked;
    out += "\nderived_from:\n";
    append_items(out, b.derived_from);
    out += "\n---\n\n# ";
    out += b.title;
    out += "\n\n";
    out += b.body;
    return out;
}

std::optional<BeliefArtifact> parse_belief_file(std::string_view content) {
    auto s = sections(content);
    if (!s) return std::nullopt;
    BeliefArtifact b;
    b.status = "inferred";
    b.confidence = 0.5;
    bool in_sources = false, in_derived = false;
    auto value_after = [](std::string_view line, size_t key_length) {
        return std::string(text::trim(line.substr(key_length)));
    };
    for_each_line(s->front_matter, [&](std::string_view raw) {
        std::string_view line = text::trim(raw);
        if (line.empty()) return;
        if (line.starts_with("claim_id:")) {
            b.claim_id = value_after(line, 9);
        } else if (line.starts_with("entity:")) {
            b.entity = value_after(line, 7);
        } else if (line.starts_with("status:")) {
            b.status = value_after(line, 7);
        } else if (line.starts_with("confidence:")) {
            b.confidence = parse_decimal(text::trim(line.substr(11))).value_or(0.5);
        } else if (line.starts_with("sources:")) {
            in_sources = true, in_derived = false;
            return;
        } else if (line.starts_with("derived_from:")) {
            in_sources = false, in_derived = true;
            return;
        } else if (line.starts_with("- ")) {
            if (in_sources)
                b.sources.push_back(value_after(line, 2));
            else if (in_derived)
                b.derived_from.push_back(value_after(line, 2));
            return;
        } else if (line.starts_with("last_checked:")) {
            return;
        }
        in_sources = in_derived = false;
    });
    if (b.claim_id.empty()) return std::nullopt;
    std::string_view body = text::trim(s->rest);
    for (std::string_view rest = body; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.starts_with("# ")) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            b.title = std::string(text::trim(line.substr(2)));
            break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    b.body = std::string(body);
    return b;
}

std::optional<std::string> extract_fm_value(std::string_view content, std::string_view key) {
    auto s = sections(content);
    if (!s) return std::nullopt;
    std::optional<std::string> found;
    for_each_line(s->front_matter, [&](std::string_view raw) {
        if (found) return;
        std::string_view line = text::trim(raw);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
            found = std::string(text::trim(line.substr(key.size() + 1)));
    });
    return found;
}

}  // namespace corvane::cogops
