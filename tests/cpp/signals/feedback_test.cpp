/*
 * Tests a tracker that learns a value per id from success and failure outcomes. Each outcome
 * updates success or failure counts, visit counts, a running mean and sum of squares (Welford) of
 * 1/0 rewards, and a total count of observations. From these come a learned value and an
 * upper-confidence-bound score. Changes can be recorded in an undo record and taken back. The JSON
 * form is checked for writing, reading both the object and array forms, and reader errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_record.h"
#include "base/number_format.h"
#include "signals/feedback.h"
#include "json_testing.h"

namespace corvane {
namespace {

using Ids = std::vector<std::string>;

// The tracker written and read back.
FeedbackTracker read_json_text(const FeedbackTracker& t) {
    // Writes the tracker to JSON and reads it back.
    return testing::read_json(testing::to_json(t, write_feedback_tracker), read_feedback_tracker);
}

TEST(Feedback, LearnedValue) {
    struct Case {
        int successes, failures;
        double value;  // to 4 places
    } cases[] = {
        {0, 0, 1.0}, {1, 0, 0.8098}, {2, 0, 1.0136}, {10, 0, 1.5837},
        {0, 1, 0.5}, {3, 1, 0.9510}, {5, 5, 0.8549},
    };
    for (const Case& c : cases) {
        FeedbackTracker t;
        for (int i = 0; i < c.successes; ++i) t.record_success(Ids{"f"});
        for (int i = 0; i < c.failures; ++i) t.record_failure(Ids{"f"});
        EXPECT_EQ(round_to(t.learned_value("f"), 4), c.value) << c.successes << "/" << c.failures;
        // An id never recorded also reads 1.0.
        EXPECT_EQ(t.learned_value("other"), 1.0);
    }
    FeedbackTracker t;
    t.record_failure(Ids{"f"});
    EXPECT_EQ(t.learned_value("f"), 0.5);
}

TEST(Feedback, UpperConfidenceBound) {
    const double e = 2.718281828459045;
    FeedbackTracker t;
    // An unseen id with no observations scores 0.5 + 2 / ln(0 + e) = 0.5 + 2 = 2.5.
    EXPECT_EQ(t.ucb_score("f", 2.0), 2.5);
    t.record_success(Ids{"f"});
    // After one success the expected value uses mean 1 and a variance of 1, divided by visits + 1
    // = 2, with the log term over total observations + e.
    EXPECT_EQ(t.ucb_score("f", 2.0), 1.0 + std::sqrt(1.0 / 2) * (2.0 / std::log(1 + e)));
    t.record_success(Ids{"f"});
    EXPECT_EQ(t.welford_means.at("f"), 1.0);
    EXPECT_EQ(t.welford_m2s.at("f"), 0.0);
    // Two successes give a zero sum of squares, so the expected value uses a floor of 0.001 for
    // the variance, over 3 = visits + 1.
    EXPECT_EQ(t.ucb_score("f", 2.0), 1.0 + std::sqrt(0.001 / 3) * (2.0 / std::log(2 + e)));
    // An unseen id still gets 0.5 plus the full bonus, now scaled by ln(2 + e) from the two
    // observations.
    EXPECT_EQ(t.ucb_score("g", 2.0), 0.5 + 2.0 / std::log(2 + e));
    // A spread above 1 is held at 1 (rewards 0 and 1 alternate: m2 / (n - 1) stays below 1).
    t.record_failure(Ids{"f"});
    // After rewards 1, 1, 0 the variance is m2 / (n - 1) with n = 3, and it is divided by 4 =
    // visits + 1.
    double variance = t.welford_m2s.at("f") / 2;
    EXPECT_EQ(t.ucb_score("f", 1.0),
              t.welford_means.at("f") + std::sqrt(variance / 4) * (1.0 / std::log(3 + e)));
}

TEST(Feedback, Recording) {
    FeedbackTracker t;
    // An empty id list still counts one observation but creates no per-id entries.
    t.record_success({});
    EXPECT_EQ(t.total_observations, 1u);
    EXPECT_TRUE(t.success_counts.empty() && t.visit_counts.empty() && t.welford_means.empty());

    // An id listed twice is counted twice.
    t.record_success(Ids{"a", "a"});
    EXPECT_EQ(t.success_counts.at("a"), 2u);
    EXPECT_EQ(t.visit_counts.at("a"), 2u);
    EXPECT_EQ(t.total_observations, 2u);

    // Welford over rewards 1, 1, 0 for "a": mean 2/3, m2 2/3.
    t.record_failure(Ids{"a", "b"});
    EXPECT_EQ(t.failure_counts.at("a"), 1u);
    EXPECT_DOUBLE_EQ(t.welford_means.at("a"), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(t.welford_m2s.at("a"), 2.0 / 3.0);
    // A first visit with reward 0 sets the mean to 0.
    EXPECT_EQ(t.welford_means.at("b"), 0.0);
    EXPECT_EQ(t.visit_counts.at("b"), 1u);
    EXPECT_EQ(t.total_observations, 3u);
}

// Running statistics read from a state may be extreme: the spread, a sum
// of squares, is held at the largest finite value; the mean moves toward
// the reward and cannot overflow.
TEST(Feedback, SpreadStaysFinite) {
    FeedbackTracker t;
    t.visit_counts["a"] = 1;
    t.welford_means["a"] = 1e200;
    t.welford_m2s["a"] = 1.7e308;
    // The mean moves halfway from 1e200 toward reward 1, giving 0.5e200. The squared term would
    // overflow, so the sum of squares is held at the largest double.
    t.record_success(Ids{"a"});
    EXPECT_EQ(t.welford_m2s.at("a"), std::numeric_limits<double>::max());
    EXPECT_DOUBLE_EQ(t.welford_means.at("a"), 0.5e200);
    // The held maximum must survive a JSON round trip unchanged.
    EXPECT_EQ(read_json_text(t), t);
}

// With an undo record, the changes of an outcome can be taken back whole.
TEST(Feedback, Undo) {
    FeedbackTracker t;
    t.record_success(Ids{"a", "b"});
    FeedbackTracker before = t;
    FeedbackTracker::Undo u;
    // The failure touches "a", which existed, and "c" twice, which did not; undo must remove "c"
    // and restore "a".
    t.record_failure(Ids{"a", "c", "c"}, &u);
    EXPECT_NE(t, before);
    t.undo(u);
    EXPECT_EQ(t, before);
    t.undo(u);  // emptied: nothing more
    EXPECT_EQ(t, before);
}

FeedbackTracker read(std::string_view text) { return testing::read_json(text, read_feedback_tracker); }
std::string read_error(std::string_view text) { return testing::json_error(text, read_feedback_tracker); }

TEST(Feedback, JsonForm) {
    FeedbackTracker t;
    t.record_success(Ids{"f1"});
    t.record_failure(Ids{"f1"});
    std::string text;
    json::Writer w(text);
    write_feedback_tracker(w, t);
    // All six fields are written in this fixed order.
    EXPECT_EQ(text,
              "{\"success_counts\":{\"f1\":1},\"failure_counts\":{\"f1\":1},\"visit_counts\":{\"f1\":2},"
              "\"welford_means\":{\"f1\":0.5},\"welford_m2s\":{\"f1\":0.5},\"total_observations\":2}");
    EXPECT_EQ(read(text), t);
    // Array form, defaults, unknown keys.
    EXPECT_EQ(read("[{\"f1\":1},{\"f1\":1},{\"f1\":2},{\"f1\":0.5},{\"f1\":0.5},2]"), t);
    // Only success_counts and failure_counts are required. Unknown keys are ignored, and missing
    // maps read as empty with total_observations 0.
    FeedbackTracker minimal = read("{\"failure_counts\":{},\"other\":[1],\"success_counts\":{\"x\":4}}");
    EXPECT_EQ(minimal.success_counts.at("x"), 4u);
    EXPECT_TRUE(minimal.visit_counts.empty() && minimal.welford_means.empty() && minimal.welford_m2s.empty());
    EXPECT_EQ(minimal.total_observations, 0u);
    EXPECT_EQ(read("[{},{}]"), FeedbackTracker{});
    // When a map repeats a key, the later value wins.
    EXPECT_EQ(read("{\"success_counts\":{\"a\":1,\"a\":3},\"failure_counts\":{}}").success_counts.at("a"), 3u);
}

TEST(Feedback, JsonReaderErrors) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"{\"success_counts\":{}}", "missing field `failure_counts` at line 1 column 21"},
        {"{\"success_counts\":{},\"failure_counts\":{},\"success_counts\":{}}",
         "duplicate field `success_counts` at line 1 column 57"},
        {"[{}]", "invalid length 1, expected struct FeedbackTracker with 6 elements at line 1 column 4"},
        {"{\"success_counts\":{\"a\":-1},\"failure_counts\":{}}",
         "invalid value: integer `-1`, expected u32 at line 1 column 25"},
        {"{\"success_counts\":{\"a\":1.5},\"failure_counts\":{}}",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 26"},
        {"{\"success_counts\":{\"a\":4294967296},\"failure_counts\":{}}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        {"{\"success_counts\":{},\"failure_counts\":{},\"welford_means\":{\"a\":null}}",
         "invalid type: null, expected f64 at line 1 column 66"},
        {"\"x\"", "invalid type: string \"x\", expected struct FeedbackTracker at line 1 column 3"},
        {"{\"success_counts\":{", "EOF while parsing an object at line 1 column 19"},
    };
    // Each message names the problem and the line and column where reading stopped; counts must
    // fit in u32, and floats or null are rejected where an integer or f64 is expected.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace corvane
