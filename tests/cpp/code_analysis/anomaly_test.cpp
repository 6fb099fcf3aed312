/*
 * Drives scan_anomalies over hand-built fragments and checks its report field by field or through
 * serialize. Fragments are grouped by the directory part of their source, and a group is analysed
 * only when at least five of its scores are numbers. The expected z values equal 0.6745 times a
 * score's distance from the group median, divided by the median absolute deviation, rounded to two
 * places. Scores far enough out become Spike or Drop anomalies. Each gets a confidence and a
 * recommendation chosen by direction and by the fragment's share of boilerplate lines, and the
 * report lists them by size of deviation.
 */
#include "code_analysis/anomaly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::anomaly {
namespace {

// Two ordinary lines with no boilerplate, so a fragment built from this text has boilerplate_ratio
// 0.0.
constexpr const char* kPlainCode = "total = compute(a, b)\nreturn total * 2\n";

// One fragment to build: its source path, the entropy score set on it after make, and its text.
struct Input {
    const char* source;
    double entropy;
    const char* content = kPlainCode;
};

// Fragments f0, f1, ... with the given sources, scores and contents.
std::vector<ContextFragment> fragments_of(std::initializer_list<Input> inputs) {
    std::vector<ContextFragment> out;
    for (const Input& in : inputs) {
        std::string id = "f";
        id += std::to_string(out.size());
        out.push_back(fragment::make(id, in.content, 0, in.source));
        // The score is set after make so that a test can give any value, including NaN and the
        // infinities.
        out.back().entropy_score = in.entropy;
    }
    return out;
}

AnomalyReport scan(const std::vector<ContextFragment>& fragments) {
    // The pointers refer into the caller's vector, which lives until scan_anomalies has returned
    // its report.
    std::vector<const ContextFragment*> refs;
    for (const ContextFragment& f : fragments) refs.push_back(&f);
    return scan_anomalies(refs);
}

TEST(AnomalyScan, EmptyInput) {
    AnomalyReport r = scan({});
    EXPECT_EQ(r.serialize(),
              R"({"fragments_scanned":0,"groups_analyzed":0,"anomalies":[],"summary":"No fragments to scan."})");
}

// The median is 0.5 and the absolute deviations are 0, 0, 0.02, 0.02 and 0.4, whose median is
// 0.02. So e.py's z is 0.6745 * 0.4 / 0.02 = 13.49. Its confidence of 0.75 fits a size share of
// 5/20 plus the full deviation term of 0.5.
TEST(AnomalyScan, SpikeInAGroupOfFive) {
    AnomalyReport r = scan(fragments_of({{"src/a.py", 0.5}, {"src/b.py", 0.5}, {"src/c.py", 0.52},
                                         {"src/d.py", 0.48}, {"src/e.py", 0.9}}));
    EXPECT_EQ(r.serialize(),
              R"({"fragments_scanned":5,"groups_analyzed":1,"anomalies":[{"fragment_id":"f4","source":"src/e.py",)"
              R"("directory":"src","anomaly_type":"Spike","z_score":13.49,"entropy_score":0.9,"group_median":0.5,)"
              R"("boilerplate_ratio":0.0,"confidence":0.75,"recommendation":"Complexity anomaly: 'e.py' has )"
              R"(unusually high information density (0.90, z=13.5) compared to its neighbors (median 0.50). May )"
              R"(contain non-obvious logic, unusual patterns, or security-sensitive code worth reviewing."}],)"
              R"("summary":"1 entropy anomalies found (1 spikes, 0 drops) across 5 fragments in 1 groups."})");
}

TEST(AnomalyScan, DropInAGroupOfSix) {
    AnomalyReport r = scan(fragments_of({{"lib/a.rs", 0.40}, {"lib/b.rs", 0.41}, {"lib/c.rs", 0.39},
                                         {"lib/d.rs", 0.40}, {"lib/e.rs", 0.42}, {"lib/stub.rs", 0.10}}));
    ASSERT_EQ(r.anomalies.size(), 1u);
    const EntropyAnomaly& a = r.anomalies[0];
    EXPECT_EQ(a.anomaly_type, AnomalyType::Drop);
    EXPECT_EQ(a.z_score, -20.24);
    // Six fragments: a size share of 6/20 plus the capped deviation term of 0.5.
    EXPECT_EQ(a.confidence, 0.8);
    EXPECT_EQ(a.group_median, 0.4);
    EXPECT_EQ(a.recommendation,
              "Dead logic suspect: 'stub.rs' has unusually low entropy (0.10, z=-20.2) in a directory where median "
              "is 0.40. May be a stub, placeholder, or accidentally committed empty implementation.");
    EXPECT_EQ(r.summary, "1 entropy anomalies found (0 spikes, 1 drops) across 6 fragments in 1 groups.");
}

TEST(AnomalyScan, GroupsAndTheirSizes) {
    // 4 fragments in "small": not analysed; 5 equal scores in "flat": counted, no anomaly.
    AnomalyReport r = scan(fragments_of({{"small/a", 0.1}, {"small/b", 0.1}, {"small/c", 0.1}, {"small/d", 0.9},
                                         {"flat/a", 0.3}, {"flat/b", 0.3}, {"flat/c", 0.3}, {"flat/d", 0.3},
                                         {"flat/e", 0.3}}));
    // Only 'flat' is counted. Every deviation there is 0, so the MAD is 0 and nothing is flagged.
    EXPECT_EQ(r.groups_analyzed, 1u);
    EXPECT_TRUE(r.anomalies.empty());
    // With no anomalies the summary uses a different sentence, which speaks of directory groups.
    EXPECT_EQ(r.summary, "No entropy anomalies detected across 9 fragments in 1 directory groups.");
}

TEST(AnomalyScan, DirectoryOfASource) {
    // "\" separates directories; a source without one, or with a leading "/"
    // only, belongs to the empty directory. The name keeps the "\".
    AnomalyReport r = scan(fragments_of({{"src\\a.py", 0.9}, {"src/b.py", 0.5}, {"src/c.py", 0.5},
                                         {"src/d.py", 0.52}, {"src/e.py", 0.48}, {"a.py", 0.1}, {"/b.py", 0.5},
                                         {"c.py", 0.5}, {"/d.py", 0.52}, {"e.py", 0.48}}));
    // Both 'src' and the empty directory hold five fragments.
    EXPECT_EQ(r.groups_analyzed, 2u);
    ASSERT_EQ(r.anomalies.size(), 2u);
    // a.py in the empty group has median 0.5, MAD 0.02 and z = -13.49, the same size as src's
    // spike. src comes first because its group was seen first.
    EXPECT_EQ(r.anomalies[0].directory, "src");
    EXPECT_EQ(r.anomalies[0].source, "src\\a.py");
    EXPECT_TRUE(r.anomalies[0].recommendation.starts_with("Complexity anomaly: 'src\\a.py' has"))
        << r.anomalies[0].recommendation;
    EXPECT_EQ(r.anomalies[1].directory, "");
    EXPECT_EQ(r.anomalies[1].anomaly_type, AnomalyType::Drop);
}

TEST(AnomalyScan, NameOfASourceEndingInASlash) {
    // The last '/' ends the directory and leaves an empty name, so the recommendation shows the
    // whole source.
    AnomalyReport r =
        scan(fragments_of({{"d/x/", 0.9}, {"d/x/b", 0.5}, {"d/x/c", 0.5}, {"d/x/e", 0.52}, {"d/x/f", 0.48}}));
    ASSERT_EQ(r.anomalies.size(), 1u);
    EXPECT_EQ(r.anomalies[0].directory, "d/x");
    EXPECT_TRUE(r.anomalies[0].recommendation.starts_with("Complexity anomaly: 'd/x/' has"));
}

TEST(AnomalyScan, SpikeTextByBoilerplate) {
    struct Case {
        const char* content;
        double ratio;
        const char* start;
    } cases[] = {
        {"}\nvalue = compute(a)\n", 0.5, "Complexity anomaly: 'e.py' has unusually high information density (0.90"},
        {"}\n}\nvalue = compute(a)\n", 0.67,
         "Copy-paste anomaly: 'e.py' has high entropy (0.90) with 67% boilerplate in a low-entropy directory. "
         "Likely foreign code pasted in. Review for correctness and style consistency."},
    };
    // Lines that are only '}' count as boilerplate. One of two lines gives 0.5 and keeps the
    // Complexity text; two of three gives 0.67 and switches to the Copy-paste text.
    for (const Case& c : cases) {
        AnomalyReport r = scan(fragments_of({{"src/a.py", 0.5}, {"src/b.py", 0.5}, {"src/c.py", 0.52},
                                             {"src/d.py", 0.48}, {"src/e.py", 0.9, c.content}}));
        ASSERT_EQ(r.anomalies.size(), 1u);
        EXPECT_EQ(r.anomalies[0].boilerplate_ratio, c.ratio);
        EXPECT_TRUE(r.anomalies[0].recommendation.starts_with(c.start)) << r.anomalies[0].recommendation;
    }
}

TEST(AnomalyScan, LargestDeviationFirstTiesInGroupOrder) {
    // Group "a" (seen first) and group "b" each hold a spike of z 13.49; "b"
    // also holds a drop of z -15.18.
    AnomalyReport r = scan(fragments_of({{"a/1", 0.5}, {"a/2", 0.5}, {"a/3", 0.52}, {"a/4", 0.48}, {"a/5", 0.9},
                                         {"b/1", 0.5}, {"b/2", 0.05}, {"b/3", 0.52}, {"b/4", 0.48}, {"b/5", 0.9},
                                         {"b/6", 0.5}, {"b/7", 0.5}}));
    std::vector<std::string> ids;
    for (const EntropyAnomaly& a : r.anomalies) ids.push_back(a.source);
    // b/2's |z| of 15.18 comes first. The two 13.49 spikes tie and keep group order, a before b.
    EXPECT_EQ(ids, (std::vector<std::string>{"b/2", "a/5", "b/5"}));
    EXPECT_EQ(r.anomalies[0].z_score, -15.18);
    EXPECT_EQ(r.summary, "3 entropy anomalies found (2 spikes, 1 drops) across 12 fragments in 2 groups.");
}

TEST(AnomalyScan, ManyAnomalies) {
    // 70 groups with one spike each; every other spike is mostly boilerplate.
    std::vector<ContextFragment> fragments;
    // Each group repeats the five scores of the spike test, so every group yields exactly one
    // spike, all with the same z.
    const double scores[] = {0.5, 0.5, 0.52, 0.48, 0.9};
    for (int g = 0; g < 70; ++g) {
        for (int k = 0; k < 5; ++k) {
            std::string source = "d";
            source += std::to_string(g);
            source += "/f";
            source += std::to_string(k);
            // In each odd group the fifth fragment gets two '}' lines out of three.
            const char* content = k == 4 && g % 2 == 1 ? "}\n}\nx = 1\n" : kPlainCode;
            fragments.push_back(fragment::make(source, content, 0, source));
            fragments.back().entropy_score = scores[k];
        }
    }
    AnomalyReport r = scan(fragments);
    // All 70 anomalies are reported; none are cut off.
    ASSERT_EQ(r.anomalies.size(), 70u);
    // The z values are equal, so group order is kept and the i-th anomaly belongs to group d<i>.
    for (size_t i = 0; i < r.anomalies.size(); ++i) {
        const EntropyAnomaly& a = r.anomalies[i];
        std::string directory = "d";
        directory += std::to_string(i);
        EXPECT_EQ(a.directory, directory);
        bool pasted = i % 2 == 1;
        EXPECT_EQ(a.boilerplate_ratio, pasted ? 0.67 : 0.0);
        // The recommendation names only the part after the last '/', here 'f4'.
        EXPECT_TRUE(a.recommendation.starts_with(pasted ? "Copy-paste anomaly: 'f4'" : "Complexity anomaly: 'f4'"))
            << a.recommendation;
    }
}

TEST(AnomalyScan, ScoresThatAreNotNumbersStayOutOfTheStatistics) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AnomalyReport r = scan(fragments_of({{"src/a.py", 0.5}, {"src/b.py", nan}, {"src/c.py", 0.5}, {"src/d.py", 0.52},
                                         {"src/f.py", 0.48}, {"src/g.py", 0.9}}));
    // The NaN fragment still counts as scanned but is left out of the median and MAD, which leaves
    // the five scores of the spike test.
    EXPECT_EQ(r.fragments_scanned, 6u);
    EXPECT_EQ(r.groups_analyzed, 1u);
    ASSERT_EQ(r.anomalies.size(), 1u);
    EXPECT_EQ(r.anomalies[0].source, "src/g.py");
    EXPECT_EQ(r.anomalies[0].z_score, 13.49);
    // With only four scores that are numbers the group is too small.
    r = scan(fragments_of({{"s/a", 0.5}, {"s/b", nan}, {"s/c", 0.5}, {"s/d", 0.52}, {"s/e", 0.9}}));
    EXPECT_EQ(r.groups_analyzed, 0u);
}

// Infinite scores take part like any other: they count towards the group,
// move the median, and are anomalies with an infinite z, written as null.
TEST(AnomalyScan, InfiniteScoresTakePart) {
    const double inf = std::numeric_limits<double>::infinity();
    // Sorted: 0.48 0.5 0.5 0.52 0.9 inf; m = 0.51, deviations 0.01 0.01 0.01
    // 0.03 0.39 inf, MAD = 0.02.
    AnomalyReport r = scan(fragments_of({{"src/a.py", 0.5}, {"src/c.py", 0.5}, {"src/d.py", 0.52},
                                         {"src/e.py", inf}, {"src/f.py", 0.48}, {"src/g.py", 0.9}}));
    EXPECT_EQ(r.groups_analyzed, 1u);
    ASSERT_EQ(r.anomalies.size(), 2u);
    EXPECT_EQ(r.anomalies[0].source, "src/e.py");
    // e.py is infinitely far above the median, so its z is infinite. It sorts first, with
    // confidence 6/20 + 0.5.
    EXPECT_EQ(r.anomalies[0].z_score, inf);
    EXPECT_EQ(r.anomalies[0].anomaly_type, AnomalyType::Spike);
    EXPECT_EQ(r.anomalies[0].confidence, 0.8);
    EXPECT_EQ(r.anomalies[0].group_median, 0.51);
    EXPECT_EQ(r.anomalies[1].source, "src/g.py");
    // g.py: 0.6745 * 0.39 / 0.02 = 13.15.
    EXPECT_NEAR(r.anomalies[1].z_score, 13.15, 0.011);
    const std::string json = r.serialize();
    // Non-finite numbers are written as JSON null, both the z and the score.
    EXPECT_NE(json.find("\"z_score\":null,\"entropy_score\":null"), std::string::npos) << json;

    // Minus infinity is a drop.
    r = scan(fragments_of({{"d/a", 0.5}, {"d/b", 0.5}, {"d/c", 0.52}, {"d/d", -inf}, {"d/e", 0.48}, {"d/f", 0.5}}));
    ASSERT_EQ(r.anomalies.size(), 1u);
    EXPECT_EQ(r.anomalies[0].z_score, -inf);
    EXPECT_EQ(r.anomalies[0].anomaly_type, AnomalyType::Drop);

    // A median or MAD that is not a number (infinities of both signs in the
    // middle, or mostly infinite scores) measures nothing: no anomalies.
    for (const AnomalyReport& r2 :
         {scan(fragments_of({{"g/a", -inf}, {"g/b", -inf}, {"g/c", -inf}, {"g/d", inf}, {"g/e", inf}, {"g/f", inf}})),
          scan(fragments_of({{"g/a", 0.5}, {"g/b", inf}, {"g/c", inf}, {"g/d", inf}, {"g/e", 0.4}}))}) {
        // In the first group the two middle scores are -inf and +inf. In the second the median is
        // inf, and inf - inf is NaN. Both groups still count as analysed.
        EXPECT_EQ(r2.groups_analyzed, 1u);
        EXPECT_TRUE(r2.anomalies.empty());
    }
}

TEST(AnomalyScan, ConfidenceGrowsWithGroupSizeAndDeviation) {
    // Ten fragments: size factor 0.5; MAD 0.01, so 0.55 has |z| = 3.3725,
    // which adds min(0.8725 * 0.5, 1) * 0.5.
    AnomalyReport r = scan(fragments_of({{"g/0", 0.5}, {"g/1", 0.5}, {"g/2", 0.52}, {"g/3", 0.48}, {"g/4", 0.5},
                                         {"g/5", 0.52}, {"g/6", 0.48}, {"g/7", 0.5}, {"g/8", 0.5}, {"g/9", 0.55}}));
    ASSERT_EQ(r.anomalies.size(), 1u);
    EXPECT_EQ(r.anomalies[0].z_score, 3.37);
    // 0.5 + min(0.8725 * 0.5, 1) * 0.5 = 0.718, which rounds to 0.72.
    EXPECT_EQ(r.anomalies[0].confidence, 0.72);
}

}  // namespace
}  // namespace corvane::anomaly
