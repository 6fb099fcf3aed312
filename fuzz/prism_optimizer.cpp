// The weight optimizer's JSON reader on any input, in 4 and in 5 dimensions,
// as bytes (UTF-8 checked) and as text. An optimizer that reads writes and
// reads back as itself in the object and the array form; its covariance has
// exactly N x N entries. Updates driven by the input keep the covariance
// symmetric, and the eigen-decomposition, condition number and diagnostics
// run on whatever the covariance holds.
//
// Input: an optimizer in JSON (empty for a fresh one), then gradients, each
// after a NUL byte: every byte gives one component, (byte - 128) / 32.
#include <cmath>

#include "fuzz_support.h"
#include "selection/prism.h"

namespace {

using namespace corvane;

template <size_t N>
bool all_finite(const PrismOptimizerN<N>& o) {
    for (double v : o.covariance.data)
        if (!std::isfinite(v)) return false;
    return std::isfinite(o.beta) && std::isfinite(o.learning_rate) && std::isfinite(o.epsilon);
}

template <size_t N>
void check_optimizer(const PrismOptimizerN<N>& o, std::string_view input) {
    auto read = [](json::Reader& rd) { return read_prism_optimizer<N>(rd); };
    auto eigen = o.covariance.jacobi_eigendecomposition();
    (void)eigen;
    double c = o.condition_number();
    if (all_finite(o)) FUZZ_CHECK(!(c < 1.0), input);
    if constexpr (N == 5) {
        ResonanceDiagnostics d = resonance_diagnostics(o);
        if (all_finite(o)) FUZZ_CHECK(!(d.alignment > 1.0 + 1e-9), input);
    }
    if (!all_finite(o)) return;  // null is written for such values, and refused
    std::string object = fuzz::written([&](json::Writer& w) { write_prism_optimizer(w, o); });
    fuzz::check_reads_back(object, o, read);
    fuzz::check_reads_back(fuzz::object_to_array(object), o, read);
}

template <size_t N>
void run(const std::vector<std::string_view>& parts) {
    auto read = [](json::Reader& rd) { return read_prism_optimizer<N>(rd); };
    std::optional<PrismOptimizerN<N>> o;
    if (parts[0].empty())
        o.emplace();
    else
        o = fuzz::read_input<PrismOptimizerN<N>>(reinterpret_cast<const uint8_t*>(parts[0].data()),
                                                 parts[0].size(), read);
    if (!o) return;
    check_optimizer(*o, parts[0]);
    for (size_t k = 1; k < parts.size() && k <= 32; ++k) {
        std::vector<double> g;
        for (unsigned char b : parts[k]) g.push_back((static_cast<double>(b) - 128.0) / 32.0);
        if (g.size() < N) continue;
        auto step = o->compute_update(g);
        (void)step;
        for (size_t i = 0; i < N; ++i)
            for (size_t j = 0; j < N; ++j)
                FUZZ_CHECK(o->covariance(i, j) == o->covariance(j, i) ||
                               (std::isnan(o->covariance(i, j)) && std::isnan(o->covariance(j, i))),
                           parts[0]);
    }
    if (parts.size() > 1) check_optimizer(*o, parts[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzz::split_at(fuzz::as_text(data, size), '\0');
    run<4>(parts);
    run<5>(parts);
    return 0;
}
