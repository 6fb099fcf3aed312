// Module functions over the text measures: byte entropies, boilerplate,
// cross-text redundancy and the information score.
#include "module/binding/py_args.h"
#include "module/registry.h"
#include "signals/entropy.h"

namespace corvane::py {
namespace {

// A function of one text argument returning a float.
template <double (*Measure)(std::string_view), const char* Name>
PyObject* text_measure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Name is a template argument, so each instantiation is a separate function with its own
    // static Params; one text value is converted and the float that Measure returns becomes the
    // result.
    return guarded([&] {
        // The last field is 1 here and 2 in text_against_others, matching the count of arguments
        // each function reads without an a.has check.
        static constexpr Params<1> p{Name, {"text"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        return to_py(Measure(as_str(a[0], p.label(0)))).release();
    });
}

// A function of a text and a list of other texts returning a float.
template <double (*Measure)(std::string_view, std::span<const std::string_view>), const char* Name,
          const char* OthersName>
PyObject* text_against_others(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{Name, {"text", OthersName}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view text = as_str(a[0], p.label(0));
        // others is a named local so the views it hands to Measure stay backed by it until Measure
        // returns.
        StrList others(a[1], p.label(1));
        return to_py(Measure(text, others.views())).release();
    });
}

// A const char* template argument must point to an object with linkage, not a string literal, so
// each name is a namespace-scope constexpr array; the same array serves as the Python name in the
// table below and as the name inside Params.
constexpr char kShannon[] = "py_shannon_entropy";
constexpr char kNormalized[] = "py_normalized_entropy";
constexpr char kBoilerplate[] = "py_boilerplate_ratio";
constexpr char kRenyi2[] = "py_renyi_entropy_2";
constexpr char kDivergence[] = "py_entropy_divergence";
constexpr char kRedundancy[] = "py_cross_fragment_redundancy";
constexpr char kInformation[] = "py_information_score";
// The keyword of the second argument differs per function: "others" for redundancy and
// "other_fragments" for the information score.
constexpr char kOthers[] = "others";
constexpr char kOtherFragments[] = "other_fragments";

template <class Fn>
PyCFunction fast(Fn fn) {
    // CPython keeps every entry as a PyCFunction and calls it with the fastcall-with-keywords
    // signature that METH_FASTCALL | METH_KEYWORDS selects; going through void (*)(void) converts
    // between the unrelated function-pointer types without a direct cast between them.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace

// Each docstring starts with "name(args)\n--\n\n", the form from which CPython's inspect reads a
// text signature.
PyMethodDef kPyShannonEntropy = {
    kShannon, fast(&text_measure<&entropy::shannon_entropy, kShannon>), METH_FASTCALL | METH_KEYWORDS,
    "py_shannon_entropy(text)\n--\n\nCompute Shannon entropy of a text string (bits per character)."};

PyMethodDef kPyNormalizedEntropy = {
    kNormalized, fast(&text_measure<&entropy::normalized_entropy, kNormalized>), METH_FASTCALL | METH_KEYWORDS,
    "py_normalized_entropy(text)\n--\n\nCompute normalized Shannon entropy [0, 1]."};

PyMethodDef kPyBoilerplateRatio = {
    kBoilerplate, fast(&text_measure<&entropy::boilerplate_ratio, kBoilerplate>), METH_FASTCALL | METH_KEYWORDS,
    "py_boilerplate_ratio(text)\n--\n\nCompute boilerplate ratio [0, 1]."};

PyMethodDef kPyRenyiEntropy2 = {
    kRenyi2, fast(&text_measure<&entropy::renyi_entropy_2, kRenyi2>), METH_FASTCALL | METH_KEYWORDS,
    "py_renyi_entropy_2(text)\n--\n\n"
    "Compute R\u00e9nyi entropy of order 2 (collision entropy).\n"
    "More sensitive to concentrated probability mass than Shannon entropy."};

// Divergence takes only the text, so it uses text_measure; the two-argument wrapper serves only
// redundancy and the information score.
PyMethodDef kPyEntropyDivergence = {
    kDivergence, fast(&text_measure<&entropy::entropy_divergence, kDivergence>), METH_FASTCALL | METH_KEYWORDS,
    "py_entropy_divergence(text)\n--\n\n"
    "Shannon\u2013R\u00e9nyi divergence: H\u2081(X) - H\u2082(X).\n"
    "High divergence indicates noise or encoded data, not useful context."};

PyMethodDef kPyCrossFragmentRedundancy = {
    kRedundancy, fast(&text_against_others<&entropy::cross_fragment_redundancy, kRedundancy, kOthers>),
    METH_FASTCALL | METH_KEYWORDS,
    "py_cross_fragment_redundancy(text, others)\n--\n\n"
    "Cross-fragment redundancy: how much of `text` is already covered by `others` [0,1]."};

PyMethodDef kPyInformationScore = {
    kInformation, fast(&text_against_others<&entropy::information_score, kInformation, kOtherFragments>),
    METH_FASTCALL | METH_KEYWORDS,
    "py_information_score(text, other_fragments)\n--\n\nCompute information density score [0, 1]."};

}  // namespace corvane::py
