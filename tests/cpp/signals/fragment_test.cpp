#include "signals/fragment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/worker_pool.h"
#include "json_testing.h"

namespace corvane {
namespace {

TEST(Fragment, TokenEstimateCountsBytes) {
    struct Case {
        std::string content;
        uint32_t tokens;
    } cases[] = {{"", 1}, {"1234567", 1}, {"12345678", 2}, {"12345678901", 2}, {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2},
                 {std::string(400, 'x'), 100}};
    for (const Case& c : cases) EXPECT_EQ(fragment::make("f", c.content, 0, "").token_count, c.tokens);
    EXPECT_EQ(fragment::make("f", "", 7, "").token_count, 7u);
}

TEST(Fragment, RelevanceSoftCap) {
    ContextFragment fresh = fragment::make("f", "x", 0, "");
    struct Case {
        double w[4];
        double m;
        double expected;
    } cases[] = {
        {{0.30, 0.25, 0.25, 0.20}, 1.0, 0.372873},
        {{0.30, 0.25, 0.25, 0.20}, 2.0, 0.625398},
        {{0, 0, 0, 0}, 1.0, 0.0},
        {{1, -1, 0, 0}, 1.0, 0.0},
        {{-0.0, 0, 0, 0}, 1.0, 0.0},
        {{0.30, 0.25, 0.25, 0.20}, 0.0, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(fragment::compute_relevance(fresh, c.w[0], c.w[1], c.w[2], c.w[3], c.m), c.expected, 5e-7);

    ContextFragment full = fresh;
    full.recency_score = full.frequency_score = full.semantic_score = full.entropy_score = 1.0;
    EXPECT_NEAR(fragment::compute_relevance(full, 0.30, 0.25, 0.25, 0.20, 1.0), 0.702385, 5e-7);
    full.recency_score = full.frequency_score = full.semantic_score = full.entropy_score = 1e9;
    double capped = fragment::compute_relevance(full, 0.30, 0.25, 0.25, 0.20, 1e9);
    EXPECT_LE(capped, 0.85);
    EXPECT_NEAR(capped, 0.85, 1e-12);
    EXPECT_LT(fragment::compute_relevance(fresh, 0.30, 0.25, 0.25, 0.20, -1.0), 0.0);
    EXPECT_TRUE(std::isnan(fragment::compute_relevance(fresh, std::nan(""), 0, 0, 0, 1.0)));
}

ContextFragment sample() {
    ContextFragment f = fragment::make("f0000000a_000001", "def x():\n\t\"q\" \\ \xC3\xA9", 0, "src/a.py");
    f.recency_score = 0.125;
    f.frequency_score = 1e-7;
    f.semantic_score = 3.0;
    f.entropy_score = -0.0;
    f.turn_created = 4294967295u;
    f.turn_last_accessed = 2;
    f.access_count = 3;
    f.is_pinned = true;
    f.simhash = 18446744073709551615ULL;
    f.has_simhash = true;
    f.skeleton_content = "def x(): ...";
    f.skeleton_token_count = 0;
    f.belief_content = "";
    f.language = "python";
    f.eligibility_trace = 0.75;
    return f;
}

TEST(FragmentJson, WritesKeysInDeclarationOrder) {
    std::string out;
    json::Writer w(out);
    write_context_fragment(w, fragment::make("f1", "abc", 0, ""));
    EXPECT_EQ(out,
              "{\"fragment_id\":\"f1\",\"content\":\"abc\",\"token_count\":1,\"source\":\"\",\"recency_score\":1.0,"
              "\"frequency_score\":0.0,\"semantic_score\":0.0,\"entropy_score\":0.5,\"turn_created\":0,"
              "\"turn_last_accessed\":0,\"access_count\":0,\"is_pinned\":false,\"simhash\":0,\"has_simhash\":false,"
              "\"skeleton_content\":null,\"skeleton_token_count\":null,\"belief_content\":null,"
              "\"belief_token_count\":null,\"language\":\"\",\"eligibility_trace\":0.0}");
}

TEST(FragmentJson, HandWrittenRecordMatchesTheFieldTable) {
    std::vector<ContextFragment> cases = {fragment::make("f1", "abc", 0, ""), sample()};
    ContextFragment odd = sample();
    odd.fragment_id = "id \"quoted\" \x01";
    odd.content = "line\n\ttab \\ \xC3\xA9";
    odd.skeleton_content.reset();
    odd.belief_content = "belief";
    odd.belief_token_count = 4294967295u;
    odd.is_pinned = false;
    odd.has_simhash = false;
    odd.recency_score = std::nan("");
    odd.eligibility_trace = -1e300 * 1e300;
    odd.semantic_score = 1.5e-7;
    cases.push_back(odd);
    for (const ContextFragment& f : cases) {
        std::string fast, plain;
        json::Writer wf(fast), wp(plain);
        wf.begin_array();
        wp.begin_array();
        for (int i = 0; i < 2; ++i) {
            write_context_fragment(wf, f);
            write_context_fragment_reference(wp, f);
        }
        wf.end_array();
        wp.end_array();
        EXPECT_EQ(fast, plain) << f.fragment_id;
        EXPECT_EQ(wf.non_finite(), wp.non_finite()) << f.fragment_id;
    }
}

TEST(FragmentJson, MapRoundTrip) {
    FragmentMap map;
    for (int i = 0; i < 5; ++i) {
        ContextFragment f = sample();
        f.fragment_id += std::to_string(i);
        map.emplace(f.fragment_id, f);
    }
    std::string out = "{";
    json::Writer w(out);
    w.key("x");  // the entry is not the first of its object here: a comma goes before it
    w.u64(1);
    write_fragment_map_entry(w, map);
    out += '}';
    for (bool bytes : {false, true}) {
        json::Reader rd(out, bytes);
        rd.begin_object("x");
        bool first = true;
        std::string_view key;
        ASSERT_TRUE(rd.next_key(first, key));
        rd.expect_colon();
        rd.skip_value();
        ASSERT_TRUE(rd.next_key(first, key));
        EXPECT_EQ(key, "fragments");
        rd.expect_colon();
        FragmentMap back = read_fragment_map(rd);
        EXPECT_EQ(back, map);
    }
    std::string empty;
    json::Writer we(empty);
    write_fragment_map(we, FragmentMap{});
    EXPECT_EQ(empty, "{}");
    json::Reader rd(empty);
    EXPECT_TRUE(read_fragment_map(rd).empty());
}

// A map read in pieces on the pool gives the map, or the error, that the
// member-by-member reading gives, for text and for bytes.
TEST(FragmentJson, MapReadInPiecesAsMemberByMember) {
    worker_pool::set_size(4);
    std::string records;
    for (int i = 0; i < 40; ++i) {
        ContextFragment f = sample();
        f.fragment_id += std::to_string(i % 30);  // ten ids come twice: the later record holds
        f.token_count = static_cast<uint32_t>(i);
        records += (i == 0 ? "" : ",") + testing::to_json(f.fragment_id, [](json::Writer& w, const std::string& id) {
            w.string(id);
        }) + ":" + testing::to_json(f, write_context_fragment);
    }
    std::string good = "{" + records + "}";
    std::string cases[] = {
        good,
        " \n{ " + records + " } ",
        "{}",
        "{" + records + ",\"x\":[\"a\",\"c\",1,\"s\",1,0,0,0.5,0,0,0,false,0]}",  // the array form
        "{" + records + ",\"x\":{\"fragment_id\":\"a\"}}",                          // a record short of fields
        "{" + records + ",}",                                                         // a trailing comma
        "{" + records + ",\"x\" {}}",                                                 // no colon
        "{" + records + ",\"bad\xff\":{}}",                                            // invalid UTF-8 in a key
        "{" + records,                                                                // no end
        "{" + records + ",\"x\":{\"u\":" + std::string(130, '[') + std::string(130, ']') + "}}",  // too deep
        "[" + records + "]",
        "{{}," + records + "}",                                                        // a value where a key belongs
        "{[1] " + records + "}",                                                       // a value before the first key
        "{" + records + ", {} }",                                                      // a value after a comma
    };
    for (const std::string& text : cases) {
        for (bool bytes : {false, true}) {
            auto pieces = [](json::Reader& rd) { return read_fragment_map_pieces_from(rd, 0); };
            std::string expected = testing::json_error(text, read_fragment_map_reference, bytes);
            EXPECT_EQ(testing::json_error(text, pieces, bytes), expected) << text.substr(text.size() - 40);
            if (expected == "(no error)") {
                FragmentMap map = testing::read_json(text, pieces, bytes);
                EXPECT_EQ(map, testing::read_json(text, read_fragment_map_reference, bytes));
            }
        }
    }
    FragmentMap map = testing::read_json(good, [](json::Reader& rd) { return read_fragment_map_pieces_from(rd, 0); });
    ASSERT_EQ(map.size(), 30u);
    EXPECT_EQ(map.at(sample().fragment_id + "3").token_count, 33u);
    EXPECT_EQ(map.at(sample().fragment_id + "13").token_count, 13u);
    worker_pool::set_size(0);
}

std::string read_error(std::string_view text, bool map = false) {
    return map ? testing::json_error(text, read_fragment_map, true) : testing::json_error(text, read_context_fragment, true);
}

constexpr const char* kFirst13 =
    "\"fragment_id\":\"a\",\"content\":\"c\",\"token_count\":1,\"source\":\"s\",\"recency_score\":1,"
    "\"frequency_score\":0,\"semantic_score\":0,\"entropy_score\":0.5,\"turn_created\":0,"
    "\"turn_last_accessed\":0,\"access_count\":0,\"is_pinned\":false,\"simhash\":0";

TEST(FragmentJson, ReaderDefaultsAndFailures) {
    std::string only13 = std::string("{") + kFirst13 + "}";
    json::Reader rd(only13);
    ContextFragment f = read_context_fragment(rd);
    EXPECT_FALSE(f.has_simhash);
    EXPECT_FALSE(f.skeleton_content);
    EXPECT_FALSE(f.belief_token_count);
    EXPECT_EQ(f.language, "");
    EXPECT_EQ(f.eligibility_trace, 0.0);
    EXPECT_EQ(f.recency_score, 1.0);

    std::string no_source = only13;
    no_source.replace(no_source.find("\"source\":\"s\","), 13, "");
    EXPECT_EQ(read_error(no_source), "missing field `source` at line 1 column 213");
    std::string no_content_no_source = no_source;
    no_content_no_source.replace(no_content_no_source.find("\"content\":\"c\","), 14, "");
    EXPECT_EQ(read_error(no_content_no_source).substr(0, 23), "missing field `content`");

    std::string twice = std::string("{") + kFirst13 + ",\"content\":\"d\"}";
    EXPECT_EQ(read_error(twice).substr(0, 25), "duplicate field `content`");
    std::string extra = std::string("{\"zz\":[{\"q\":null}],") + kFirst13 + ",\"more\":1.5}";
    EXPECT_EQ(read_error(extra), "(no error)");

    struct Bad {
        const char* field;
        const char* value;
        const char* message;
    } bad[] = {
        {"\"token_count\":1", "\"token_count\":-1", "invalid value: integer `-1`, expected u32"},
        {"\"token_count\":1", "\"token_count\":4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"\"token_count\":1", "\"token_count\":3.0", "invalid type: floating point `3.0`, expected u32"},
        {"\"recency_score\":1", "\"recency_score\":null", "invalid type: null, expected f64"},
        {"\"simhash\":0", "\"simhash\":-1", "invalid value: integer `-1`, expected u64"},
        {"\"is_pinned\":false", "\"is_pinned\":0", "invalid type: integer `0`, expected a boolean"},
    };
    for (const Bad& b : bad) {
        std::string text = only13;
        text.replace(text.find(b.field), std::string(b.field).size(), b.value);
        EXPECT_EQ(read_error(text).substr(0, std::string(b.message).size()), b.message) << b.value;
    }
    std::string with_lang_null = std::string("{") + kFirst13 + ",\"language\":null}";
    EXPECT_EQ(read_error(with_lang_null).substr(0, 33), "invalid type: null, expected a st");

    EXPECT_EQ(read_error("7"), "invalid type: integer `7`, expected struct ContextFragment at line 1 column 1");
    EXPECT_EQ(read_error("{}", true), "(no error)");
    EXPECT_EQ(read_error("[]", true), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(FragmentJson, ArrayForm) {
    const char* twelve = "[\"a\",\"c\",1,\"s\",1,0,0,0.5,0,0,0,false]";
    EXPECT_EQ(read_error(twelve),
              "invalid length 12, expected struct ContextFragment with 20 elements at line 1 column 37");
    std::string thirteen = "[\"a\",\"c\",1,\"s\",1,0,0,0.5,0,0,0,false,9]";
    json::Reader rd(thirteen);
    ContextFragment f = read_context_fragment(rd);
    EXPECT_EQ(f.simhash, 9u);
    EXPECT_FALSE(f.has_simhash);
    EXPECT_EQ(f.language, "");
    std::string twenty = "[\"a\",\"c\",1,\"s\",1,0,0,0.5,0,0,0,false,9,true,\"k\",2,null,null,\"go\",0.25]";
    json::Reader rd20(twenty);
    f = read_context_fragment(rd20);
    EXPECT_EQ(f.skeleton_content, "k");
    EXPECT_EQ(f.skeleton_token_count, 2u);
    EXPECT_EQ(f.language, "go");
    EXPECT_EQ(f.eligibility_trace, 0.25);
    std::string twenty_one = "[\"a\",\"c\",1,\"s\",1,0,0,0.5,0,0,0,false,9,true,\"k\",2,null,null,\"go\",0.25,1]";
    EXPECT_EQ(read_error(twenty_one).substr(0, 19), "trailing characters");
}

TEST(FragmentJson, NonFiniteScoreIsWrittenAsNullAndCannotBeReadBack) {
    FragmentMap map;
    ContextFragment f = sample();
    f.recency_score = std::nan("");
    map.emplace(f.fragment_id, f);
    std::string out;
    json::Writer w(out);
    write_fragment_map(w, map);
    EXPECT_NE(out.find("\"recency_score\":null"), std::string::npos);
    EXPECT_EQ(read_error(out, true).substr(0, 33), "invalid type: null, expected f64 ");
}

TEST(FragmentJson, RepeatedIdKeepsTheLaterRecord) {
    std::string text = std::string("{\"x\":{") + kFirst13 + "},\"x\":[\"b\",\"c\",1,\"s\",1,0,0,0.5,0,0,0,false,9]}";
    json::Reader rd(text);
    FragmentMap map = read_fragment_map(rd);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("x").fragment_id, "b");
}

}  // namespace
}  // namespace corvane
