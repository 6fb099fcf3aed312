// The keyword classifiers on any bytes, taken as a query, a path and a
// content: results are named values of their sets, and since each tests
// lowercased text, the ASCII case of the input changes none of them.
#include "fuzz_support.h"
#include "signals/guardrails.h"

namespace {

using namespace corvane;

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::as_text(data, size);
    std::string upper = ascii_upper(s);

    TaskType task = TaskType::classify(s);
    FUZZ_CHECK(task.kind() <= TaskType::Unknown && !task.name().empty(), s);
    double m = task.budget_multiplier();
    FUZZ_CHECK(m >= 0.6 && m <= 1.5, s);
    FUZZ_CHECK(TaskType::classify(upper) == task, s);

    Criticality c = guardrails::file_criticality(s);
    FUZZ_CHECK(c <= Criticality::Safety && !guardrails::criticality_name(c).empty(), s);
    FUZZ_CHECK(guardrails::file_criticality(upper) == c, s);

    bool signal = guardrails::has_safety_signal(s);
    FUZZ_CHECK(guardrails::has_safety_signal(upper) == signal, s);
    return 0;
}
