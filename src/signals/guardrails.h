// Keyword classifiers of one text each: the kind of task a query asks for
// (with its budget multiplier), the criticality of a source path, and whether
// a content holds a private key or a secret assignment.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

class TaskType {
public:
    enum Kind : uint8_t {
        BugTracing,
        Refactoring,
        CodeGeneration,
        CodeReview,
        Exploration,
        Testing,
        Documentation,
        Unknown,
    };

    constexpr TaskType(Kind kind = Unknown) : kind_(kind) {}
    constexpr Kind kind() const { return kind_; }

    // The first keyword group found in the lowercased query, as a plain
    // substring; Unknown when none is.
    static TaskType classify(std::string_view query);
    // The factor applied to a token budget (1.5 for BugTracing ... 0.6 for Documentation).
    double budget_multiplier() const;
    // The variant's name: "BugTracing", "CodeGeneration", "Unknown", ...
    std::string_view name() const;

    friend constexpr bool operator==(TaskType, TaskType) = default;

private:
    Kind kind_;
};

// Importance of a file path, in rising order.
enum class Criticality : uint8_t { Normal, Important, Critical, Safety };

namespace guardrails {

// "Normal", "Important", "Critical" or "Safety".
std::string_view criticality_name(Criticality c);

// Rates a path by its lowercased file name: safety files, configuration
// (Critical near the root, Important deeper), schemas, infrastructure, tests
// and interfaces.
Criticality file_criticality(std::string_view path);

// True when the content holds a PEM private-key header or the AWS secret
// setting anywhere, or a line that is not a comment and assigns ("=") a
// secret_key, api_key or private_key.
bool has_safety_signal(std::string_view content);

}  // namespace guardrails
}  // namespace corvane
