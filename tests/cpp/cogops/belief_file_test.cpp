// The belief file: its name, its exact text, the reader of its front matter.
#include <gtest/gtest.h>

#include <cmath>

#include "cogops/cogops.h"

namespace corvane::cogops {
namespace {

// Two sources, one derived_from entry, a two-line body and confidence 0.9 feed the format and
// round-trip tests.
BeliefArtifact sample() {
    BeliefArtifact b;
    b.claim_id = "18f11d878d0ca171132d6d71";
    b.entity = "a::b/c";
    b.title = "The cache";
    b.status = "verified";
    b.sources = {"src/a.py:3", "src/b.py:9"};
    b.derived_from = {"manual"};
    b.body = "Body line.\nSecond line.";
    b.confidence = 0.9;
    return b;
}

// Front matter sits between two "---" lines in a fixed key order, with list items as "  - " lines
// and the timestamp argument as last_checked; the title appears only as the "# " heading, and the
// body ends without a line break.
TEST(BeliefFile, ExactText) {
    EXPECT_EQ(format_belief_file(sample(), "2026-01-02T03:04:05Z"),
              "---\n"
              "claim_id: 18f11d878d0ca171132d6d71\n"
              "entity: a::b/c\n"
              "status: verified\n"
              "confidence: 0.90\n"
              "sources:\n"
              "  - src/a.py:3\n"
              "  - src/b.py:9\n"
              "last_checked: 2026-01-02T03:04:05Z\n"
              "derived_from:\n"
              "  - manual\n"
              "---\n"
              "\n"
              "# The cache\n"
              "\n"
              "Body line.\nSecond line.");
}

TEST(BeliefFile, EmptyListsAreOneEmptyLine) {
    BeliefArtifact b = sample();
    b.sources.clear();
    b.derived_from.clear();
    b.body = "";
    std::string text = format_belief_file(b, "T");
    // An empty list is written as its key followed by one empty line, and an empty body leaves the
    // text ending after the heading's blank line.
    EXPECT_NE(text.find("sources:\n\nlast_checked: T\nderived_from:\n\n---\n\n# The cache\n\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("# The cache\n\n"));
    // The empty line after a list key keeps the list open but adds no item, so both lists read
    // back empty.
    auto back = parse_belief_file(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->sources.empty());
    EXPECT_TRUE(back->derived_from.empty());
}

// The expected names replace each "::", taken left to right, and each "/" with "_", leave dots as
// they are, then append "_", the last eight claim_id characters (all of a shorter id) and ".md".
TEST(BeliefFile, NameTakesLastEightClaimIdCharacters) {
    struct Case {
        std::string_view entity, claim_id, name;
    } cases[] = {
        {"a::b/c", "18f11d878d0ca171132d6d71", "a_b_c_132d6d71.md"},
        {"x::y/z", "1a2b3c4d", "x_y_z_1a2b3c4d.md"},
        {"short", "abc", "short_abc.md"},
        {"a:::b", "0123456789", "a_:b_23456789.md"},
        {"", "0123456789", "_23456789.md"},
        // Names from entities never leave the beliefs directory.
        {"../../etc/passwd", "0123456789", ".._.._etc_passwd_23456789.md"},
        {"/abs/path", "0123456789", "_abs_path_23456789.md"},
        {"..", "0123456789", ".._23456789.md"},
    };
    for (const Case& c : cases) EXPECT_EQ(belief_file_name(c.entity, c.claim_id), c.name) << c.entity;
}

// 0.125 and 0.375 are exact binary ties and round to the even digit; 0.005 is stored slightly
// above 0.005, so it rounds up to 0.01; large values print in fixed notation, never with an
// exponent.
TEST(BeliefFile, ConfidenceHasTwoDecimalsTiesToEven) {
    struct Case {
        double v;
        std::string_view text;
    } cases[] = {{1.0, "1.00"}, {0.9, "0.90"}, {7.5, "7.50"},  {0.125, "0.12"}, {0.375, "0.38"},
                 {-0.5, "-0.50"}, {0.005, "0.01"}, {1e20, "100000000000000000000.00"}};
    for (const Case& c : cases) EXPECT_EQ(format_confidence(c.v), c.text) << c.v;
    EXPECT_EQ(format_confidence(std::nan("")), "NaN");
    EXPECT_EQ(format_confidence(-HUGE_VAL), "-inf");
}

// Written text is lossy: confidence 0.456 comes back as 0.46, the title is trimmed, and the read
// body starts with the untrimmed heading line.
TEST(BeliefFile, RoundTrip) {
    BeliefArtifact b = sample();
    b.title = "  Padded title  ";
    b.confidence = 0.456;
    auto back = parse_belief_file(format_belief_file(b, "2026-01-02T03:04:05Z"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->claim_id, b.claim_id);
    EXPECT_EQ(back->entity, b.entity);
    EXPECT_EQ(back->status, b.status);
    EXPECT_EQ(back->sources, b.sources);
    EXPECT_EQ(back->derived_from, b.derived_from);
    // Exact comparison holds because parsing the text "0.46" gives the same double as the literal.
    EXPECT_EQ(back->confidence, 0.46);
    EXPECT_EQ(back->title, "Padded title");
    EXPECT_EQ(back->body, "# " + b.title + "\n\n" + b.body);
}

TEST(BeliefFile, BodyIsCutAtARule) {
    BeliefArtifact b = sample();
    // A later "---" line ends the body; the text after it is dropped and so is the line break
    // before it.
    b.body = "before\n---\nafter";
    auto back = parse_belief_file(format_belief_file(b, "T"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, "# The cache\n\nbefore");
}

// Each case lacking a status or a readable confidence falls back to "inferred" and 0.5.
TEST(BeliefFile, ReaderRules) {
    struct Case {
        std::string_view name, front_matter;
        std::vector<std::string> sources, derived_from;
        std::string status = "inferred";
        double confidence = 0.5;
    } cases[] = {
        {"blank and last_checked lines keep a list open",
         "sources:\n- a\n\nlast_checked: x\n- b\nderived_from:\n- m\n", {"a", "b"}, {"m"}},
        {"another line ends a list", "sources:\n- a\nentity: e\n- b\n", {"a"}, {}},
        {"a lone hyphen ends a list", "sources:\n  - \n- b\n", {}, {}},
        {"items outside a list are dropped", "- a\n", {}, {}},
        {"text after the list key is ignored", "sources: x\n- a\n", {"a"}, {}},
        {"carriage returns", "sources:\r\n  - a\r\nstatus: stale\r\n", {"a"}, {}, "stale"},
        {"confidence not a number", "confidence: high\n", {}, {}, "inferred", 0.5},
        {"confidence exponent", "confidence: 2.5e-1\n", {}, {}, "inferred", 0.25},
        {"confidence sign", "confidence: +1.\n", {}, {}, "inferred", 1.0},
        {"confidence hex refused", "confidence: 0x10\n", {}, {}, "inferred", 0.5},
        {"last key wins", "status: verified\nstatus: stale\n", {}, {}, "stale"},
        {"Unicode white space trimmed", "\u00a0status:\u2003stale\u3000\n", {}, {}, "stale"},
    };
    for (const Case& c : cases) {
        // claim_id is added to every case because a file without one is not read as a belief.
        std::string text = "---\nclaim_id: c1\n" + std::string(c.front_matter) + "---\nbody";
        auto b = parse_belief_file(text);
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(b->sources, c.sources) << c.name;
        EXPECT_EQ(b->derived_from, c.derived_from) << c.name;
        EXPECT_EQ(b->status, c.status) << c.name;
        EXPECT_EQ(b->confidence, c.confidence) << c.name;
    }
    // Infinity and NaN spellings parse as numbers, although a hex form is refused.
    EXPECT_TRUE(std::isinf(parse_belief_file("---\nclaim_id: c\nconfidence: -Infinity\n---\n")->confidence));
    EXPECT_TRUE(std::isnan(parse_belief_file("---\nclaim_id: c\nconfidence: nan\n---\n")->confidence));
}

TEST(BeliefFile, FilesThatAreNotBeliefs) {
    // Refused: no rules, an unclosed front matter, no claim_id, or an empty or blank claim_id.
    for (std::string_view text : {"", "no rules", "---\nclaim_id: c\n", "---\nentity: e\n---\nbody",
                                  "---\nclaim_id:\n---\nbody", "---\nclaim_id:   \n---\n"})
        EXPECT_FALSE(parse_belief_file(text)) << text;
    // The rule may sit anywhere, not only at a line start.
    auto b = parse_belief_file("x---claim_id: c---  body  ---tail");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->claim_id, "c");
    EXPECT_EQ(b->body, "body");
    EXPECT_EQ(b->title, "");
}

TEST(BeliefFile, TitleIsTheFirstHeadingLine) {
    // Only a line starting with a single "#" and a space counts as the title, trimmed; "## sub" is
    // skipped and the body is left whole.
    auto b = parse_belief_file("---\nclaim_id: c\n---\nintro\n## sub\n#  Real title \n# Second\n");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->title, "Real title");
    EXPECT_EQ(b->body, "intro\n## sub\n#  Real title \n# Second");
}

TEST(BeliefFile, ExtractFrontMatterValue) {
    // extract_fm_value needs a front matter opening at the text's start and closed by a second
    // rule; keys match whole, so "key" does not find "keyed", and an empty value is "" rather than
    // nullopt.
    std::string_view text = "---\nstatus: verified\nstatus: stale\nkey:\nkeyed: x\n---\nstatus: body\n";
    EXPECT_EQ(extract_fm_value(text, "status"), "verified");  // the first line wins
    // substr(4) drops the opening "---\n" so claim_id can be placed first.
    EXPECT_EQ(parse_belief_file(std::string("---\nclaim_id: c\n") + std::string(text.substr(4)))->status,
              "stale");  // the reader keeps the last
    EXPECT_EQ(extract_fm_value(text, "key"), "");
    EXPECT_EQ(extract_fm_value(text, "keyed"), "x");
    EXPECT_EQ(extract_fm_value(text, "missing"), std::nullopt);
    EXPECT_EQ(extract_fm_value("status: x", "status"), std::nullopt);
    EXPECT_EQ(extract_fm_value("---\nstatus: x\n", "status"), std::nullopt);
}

TEST(Clock, TimeStamps) {
    EXPECT_EQ(iso_timestamp(0), "1970-01-01T00:00:00Z");
    // A negative time clamps to the epoch; 2000 is a leap year, while in 2100 February 28 is
    // followed by March 1.
    EXPECT_EQ(iso_timestamp(-5), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_timestamp(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(iso_timestamp(4107542399), "2100-02-28T23:59:59Z");
    EXPECT_EQ(iso_timestamp(4107542400), "2100-03-01T00:00:00Z");
    EXPECT_EQ(iso_timestamp(1798761599), "2026-12-31T23:59:59Z");
    std::string now = chrono_iso();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
}

TEST(Clock, ClaimIds) {
    EXPECT_EQ(claim_id_from_nanos(0), std::string(24, '0'));
    // The expected ids show the nanosecond count in hex padded to 16 digits (0x3b9aca01 is
    // 1000000001) followed by eight more digits; 2^80 needs 21 hex digits and is written in full,
    // not cut.
    EXPECT_EQ(claim_id_from_nanos(1000000001), "000000003b9aca0100000001");
    unsigned __int128 big = static_cast<unsigned __int128>(1) << 80;
    EXPECT_EQ(claim_id_from_nanos(big).substr(0, 21), "100000000000000000000");
    // Two ids taken back to back must compare in increasing order.
    std::string a = new_claim_id(), b = new_claim_id();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_LT(a, b);  // never repeated, even within one clock tick
}

}  // namespace
}  // namespace corvane::cogops
