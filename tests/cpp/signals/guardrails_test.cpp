#include <gtest/gtest.h>

#include "signals/guardrails.h"

namespace corvane {
namespace {

TEST(Guardrails, TaskTypes) {
    struct Case {
        const char* query;
        TaskType type;
    } cases[] = {
        {"", TaskType::Unknown},
        {"hello there", TaskType::Unknown},
        {"Show me the docs", TaskType::Documentation},  // "doc" is tested before "how"
        {"fix the failing test", TaskType::BugTracing},
        {"add a unit test", TaskType::Testing},
        {"ADD A UNIT TEST", TaskType::Testing},
        {"prefix handling", TaskType::BugTracing},
        {"rename the module", TaskType::Refactoring},
        {"audit the module", TaskType::CodeReview},
        {"change the address field", TaskType::CodeGeneration},
        {"why is it slow", TaskType::Exploration},
        {"docker setup", TaskType::Documentation},
    };
    for (const Case& c : cases) EXPECT_EQ(TaskType::classify(c.query).name(), c.type.name()) << c.query;
}

TEST(Guardrails, TaskTypeTable) {
    struct Row {
        TaskType type;
        const char* name;
        double multiplier;
    } rows[] = {
        {TaskType::BugTracing, "BugTracing", 1.5},   {TaskType::Refactoring, "Refactoring", 1.0},
        {TaskType::CodeGeneration, "CodeGeneration", 0.7}, {TaskType::CodeReview, "CodeReview", 1.0},
        {TaskType::Exploration, "Exploration", 1.3}, {TaskType::Testing, "Testing", 0.8},
        {TaskType::Documentation, "Documentation", 0.6}, {TaskType::Unknown, "Unknown", 1.0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.type.name(), r.name);
        EXPECT_EQ(r.type.budget_multiplier(), r.multiplier) << r.name;
    }
}

TEST(Guardrails, FileCriticality) {
    using C = Criticality;
    struct Case {
        const char* path;
        C rating;
    } cases[] = {
        {"Cargo.toml", C::Critical},
        {"CARGO.TOML", C::Critical},
        {"crates/core/Cargo.toml", C::Important},
        {"src/Cargo.toml", C::Critical},
        {"C:\\repo\\web\\package.json", C::Important},
        {"/abs/Cargo.toml", C::Important},
        {"LICENSE", C::Safety},
        {"docs/deep/tree/SECURITY.md", C::Safety},
        {"license.rst", C::Normal},
        {"infra/main.tf", C::Critical},
        {"infra/modules/vpc/main.tf", C::Important},
        {"test_main.tf", C::Critical},
        {"a/b/c/network.hcl", C::Important},
        {"src/api_client.py", C::Important},
        {"src/rapid.py", C::Important},
        {"src/user.test.tsx", C::Important},
        {"src/main.rs", C::Normal},
        {"README.md", C::Normal},
        {"", C::Normal},
        {"tests/test_parser.py", C::Important},
        {"pkg/server_test.go", C::Important},
        {"tests/parser_test.py", C::Normal},
        {"api/tests/main.py", C::Normal},  // directories do not count
        {"proto/user.proto", C::Important},
        {"src/types.ts", C::Important},
        {"web/index.d.ts", C::Important},
        {"vite.config.mjs", C::Normal},
        {"setup.cfg.bak", C::Normal},
        {"dir/", C::Normal},
        {"x/y\\.ENV", C::Important},
    };
    for (const Case& c : cases)
        EXPECT_EQ(guardrails::criticality_name(guardrails::file_criticality(c.path)),
                  guardrails::criticality_name(c.rating))
            << c.path;
    EXPECT_LT(C::Normal, C::Important);
    EXPECT_LT(C::Critical, C::Safety);
}

TEST(Guardrails, SafetySignal) {
    struct Case {
        const char* content;
        bool signal;
    } cases[] = {
        {"    API_KEY = \"abc\"", true},
        {"x = 1\nsecret_key='s'\n", true},
        {"private_key: x\nvalue = 1", false},  // the key and "=" must share a line
        {"= then the private_key later", true},
        {"# API_KEY = \"abc\"", false},
        {"- api_key = x", false},
        {"  // api_key = x\n  * api_key = x\n/* api_key = x */", false},
        {"\"\"\"\napi_key = x", true},  // only the opening line is skipped
        {"'''api_key = x'''", false},
        {"api_key: \"abc\"", false},
        {"token = \"abc\"", false},
        {"\r\n", false},
        {" \t\n  ", false},
        {"", false},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE...", true},
        {"# -----BEGIN PRIVATE KEY-----", true},  // the whole content counts, comments included
        {"export AWS_SECRET_ACCESS_KEY", true},
        {"\xC2\xA0\xE2\x80\x83" "api_key = 1", true},  // Unicode white space before the line
    };
    for (const Case& c : cases) EXPECT_EQ(guardrails::has_safety_signal(c.content), c.signal) << c.content;
}

}  // namespace
}  // namespace corvane
