/*
 * Serialises PRISM optimizer state through the generic record helpers. kOptimizerSpec lists the
 * four required fields, and its covariance field nests kMatrixSpec, whose single data field reads
 * and writes the N*N entries row by row. The public write and read functions only choose the spec
 * for 4 or 5 dimensions.
 */
#include <string>

#include "base/json_record.h"
#include "selection/prism.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

template <size_t N>
void write_data(Writer& w, const SymMatrixN<N>& m) {
    w.begin_array();
    for (double v : m.data) w.f64(v);
    w.end_array();
}

// The entries row by row. An array of another length is refused here: every
// operation of the optimizer needs exactly N x N entries.
template <size_t N>
void read_data(Reader& rd, SymMatrixN<N>& m) {
    // Every element is consumed, even past N*N, so the reported length is the real count while
    // extra values are dropped instead of written out of range.
    rd.begin_array("a sequence");
    bool first = true;
    size_t n = 0;
    while (rd.next_element(first)) {
        double v = rd.read_f64();
        if (n < N * N) m.data[n] = v;
        ++n;
    }
    // Example: a 4-dimensional state with 25 numbers fails with "invalid length 25, expected an
    // array of 16 numbers".
    if (n != N * N)
        rd.fail("invalid length " + std::to_string(n) + ", expected an array of " + std::to_string(N * N) +
                " numbers");
}

template <size_t N>
constexpr json::RecordSpec<SymMatrixN<N>, 1> kMatrixSpec{
    "SymMatrixN",
    {{
        {"data", Presence::Required, [](Reader& r, SymMatrixN<N>& m) { read_data(r, m); },
         [](Writer& w, const SymMatrixN<N>& m) { write_data(w, m); }},
    }}};

// Fields are listed in the order of the header's array form: covariance, beta, learning_rate,
// epsilon.
template <size_t N>
constexpr json::RecordSpec<PrismOptimizerN<N>, 4> kOptimizerSpec{
    "PrismOptimizerN",
    {{
        {"covariance", Presence::Required,
         [](Reader& r, PrismOptimizerN<N>& o) { o.covariance = json::read_record(r, kMatrixSpec<N>); },
         [](Writer& w, const PrismOptimizerN<N>& o) { json::write_record(w, o.covariance, kMatrixSpec<N>); }},
        {"beta", Presence::Required, [](Reader& r, PrismOptimizerN<N>& o) { o.beta = r.read_f64(); },
         [](Writer& w, const PrismOptimizerN<N>& o) { w.f64(o.beta); }},
        {"learning_rate", Presence::Required,
         [](Reader& r, PrismOptimizerN<N>& o) { o.learning_rate = r.read_f64(); },
         [](Writer& w, const PrismOptimizerN<N>& o) { w.f64(o.learning_rate); }},
        {"epsilon", Presence::Required, [](Reader& r, PrismOptimizerN<N>& o) { o.epsilon = r.read_f64(); },
         [](Writer& w, const PrismOptimizerN<N>& o) { w.f64(o.epsilon); }},
    }}};

}  // namespace

void write_prism_optimizer(Writer& w, const PrismOptimizer4& o) { json::write_record(w, o, kOptimizerSpec<4>); }
void write_prism_optimizer(Writer& w, const PrismOptimizer5& o) { json::write_record(w, o, kOptimizerSpec<5>); }

PrismOptimizer4 read_prism_optimizer4(Reader& rd) { return json::read_record(rd, kOptimizerSpec<4>); }
PrismOptimizer5 read_prism_optimizer5(Reader& rd) { return json::read_record(rd, kOptimizerSpec<5>); }

}  // namespace corvane
