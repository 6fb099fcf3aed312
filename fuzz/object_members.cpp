// An object read member by member and read in pieces (its members found by
// the member scanner, then each read on its own, as the fragment map and the
// index pipeline read theirs) gives one verdict: the same keys, or the same
// refusal. The scan of a text fed in pieces of small sizes, each from the
// first byte the scanner still needs (as the pipeline's window keeps it),
// finds what the scan of the whole text finds; and a well-formed object is
// always scanned, so that the pieces are never given up for nothing.
#include "fuzz_support.h"

namespace {

using namespace corvane;

// Keys in order, then the end of the text; or the reader's message.
std::string member_by_member(std::string_view input, bool check_utf8) {
    json::Reader rd(input, check_utf8);
    std::string out;
    try {
        rd.begin_object("an object");
        bool first = true;
        std::string_view key;
        while (rd.next_key(first, key)) {
            out.append(key).push_back('\n');
            rd.expect_colon();
            rd.skip_value();
        }
        rd.finish();
        return out;
    } catch (const json::ParseError& e) {
        fuzz::check_parse_error(e, input);
        return std::string("error: ") + e.what();
    }
}

// The members found, each read through a reader of its own span; none when
// the scan or a member fails, where the readers fall back to reading member
// by member.
std::optional<std::string> in_pieces(std::string_view input, bool check_utf8, const json::ObjectMembers& members) {
    json::Reader rd(input, check_utf8);
    std::string out;
    try {
        for (const auto& [begin, end] : members.spans) {
            json::Reader m = rd.member_reader(begin, end);
            out += m.read_string();
            out.push_back('\n');
            m.expect_colon();
            m.skip_value();
            m.finish();
        }
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
    rd.skip_past(members.close);
    try {
        rd.finish();
    } catch (const json::ParseError& e) {
        return std::string("error: ") + e.what();
    }
    return out;
}

// The scanner fed the text in pieces of `piece` bytes, each call given the
// text from the first byte it still needs.
json::MemberScanner fed_in_pieces(std::string_view input, size_t open, size_t piece) {
    json::MemberScanner scanner(open);
    for (size_t arrived = open; scanner.state() == json::MemberScanner::State::Scanning && arrived < input.size();) {
        arrived = std::min(input.size(), arrived + piece);
        size_t from = scanner.needed_from();
        FUZZ_CHECK(from <= arrived, "the scanner needs bytes that have not arrived");
        scanner.feed(input.substr(from, arrived - from), from);
    }
    return scanner;
}

bool same_scan(const json::MemberScanner& a, const json::MemberScanner& b) {
    if (a.state() != b.state()) return false;
    if (a.state() != json::MemberScanner::State::Done) return true;
    return a.members().spans == b.members().spans && a.members().close == b.members().close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    json::Reader probe(input);
    if (probe.peek() != '{') return 0;  // the readers in pieces start at an object
    const size_t open = probe.position();

    json::MemberScanner whole(open);
    whole.feed(input);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
        if (piece < 3 && size > 4096) continue;  // long inputs: cut often enough, and quickly
        FUZZ_CHECK(same_scan(fed_in_pieces(input, open, piece), whole), input);
    }

    for (bool check_utf8 : {true, false}) {
        if (!check_utf8 && !text::is_valid_utf8(input)) continue;
        std::string expected = member_by_member(input, check_utf8);
        if (whole.state() != json::MemberScanner::State::Done) {
            // Only what the reader refuses may go unscanned (nesting beyond
            // the reader's budget among it).
            FUZZ_CHECK(expected.starts_with("error: "), input);
            continue;
        }
        std::optional<std::string> pieces = in_pieces(input, check_utf8, whole.members());
        if (!pieces) {
            FUZZ_CHECK(expected.starts_with("error: "), input);
            continue;
        }
        FUZZ_CHECK(*pieces == expected, expected + "\n--- read in pieces:\n" + *pieces);
    }
    return 0;
}
