/*
 * Backs the Python type corvane_core.ContextFragment with the native fragment record. The
 * constructor takes two required and two optional arguments and builds the record through the
 * native class factory. The attribute table exposes each record field as a Python attribute.
 * as_fragment_list goes the other way: it copies a Python sequence of these objects into native
 * records, refusing any other item.
 */
#include "module/context_fragment.h"

#include "module/binding/py_args.h"

namespace corvane::py {

namespace {

using C = ContextFragment;

// fragment_id and content are required. token_count defaults to 0 and source to an empty string.
// The views are copied into strings inside the factory lambda. make is given the subtype, so a
// Python subclass constructs an instance of itself.
PyObject* fragment_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Params<4> p{"ContextFragment", {"fragment_id", "content", "token_count", "source"}, 2};
        auto a = bind(p, args, kwargs);
        std::string_view id = as_str(a[0], p.label(0));
        std::string_view content = as_str(a[1], p.label(1));
        uint32_t tokens = a.has(2) ? as_u32(a[2], p.label(2)) : 0;
        std::string_view source = a.has(3) ? as_str(a[3], p.label(3)) : std::string_view();
        return FragmentClass::make(subtype, [&] {
                   return fragment::make(std::string(id), std::string(content), tokens, std::string(source));
               })
            .release();
    });
}

constexpr const char kHasSimhashDoc[] =
    "True iff simhash was computed from actual file content.\n"
    "False for shadow stubs \u2014 they are excluded from all similarity ops.\n"
    "Explicit flag avoids fragile \"simhash==0 means no fingerprint\" idiom:\n"
    "  - Future hash algo changes won't accidentally treat 0 as valid\n"
    "  - Hydration path can set this to true after content is loaded";

// Maps each Python attribute to one record member, and has_simhash also gets its own docstring.
// The all-null entry ends the table, as CPython requires of getset arrays.
PyGetSetDef kAttributes[] = {
    member_attribute<C, &C::fragment_id>("fragment_id"),
    member_attribute<C, &C::content>("content"),
    member_attribute<C, &C::token_count>("token_count"),
    member_attribute<C, &C::source>("source"),
    member_attribute<C, &C::recency_score>("recency_score"),
    member_attribute<C, &C::frequency_score>("frequency_score"),
    member_attribute<C, &C::semantic_score>("semantic_score"),
    member_attribute<C, &C::entropy_score>("entropy_score"),
    member_attribute<C, &C::turn_created>("turn_created"),
    member_attribute<C, &C::turn_last_accessed>("turn_last_accessed"),
    member_attribute<C, &C::access_count>("access_count"),
    member_attribute<C, &C::is_pinned>("is_pinned"),
    member_attribute<C, &C::simhash>("simhash"),
    member_attribute<C, &C::has_simhash>("has_simhash", kHasSimhashDoc),
    member_attribute<C, &C::skeleton_content>("skeleton_content"),
    member_attribute<C, &C::skeleton_token_count>("skeleton_token_count"),
    member_attribute<C, &C::belief_content>("belief_content"),
    member_attribute<C, &C::belief_token_count>("belief_token_count"),
    member_attribute<C, &C::language>("language"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The module argument is not used. The type is registered with its qualified name, a docstring
// whose signature line shows the defaults, the attribute table, and fragment_new as its
// constructor.
PyObject* make_context_fragment_type(PyObject*) {
    return FragmentClass::create_type(
        "corvane_core.ContextFragment",
        "ContextFragment(fragment_id, content, token_count=0, source=...)\n--\n\n"
        "A single piece of context (code snippet, file content, tool result, etc.)",
        kAttributes, nullptr, &fragment_new);
}

// Copies records in sequence order. The reserve uses the sequence size.
std::vector<ContextFragment> as_fragment_list(PyObject* o, const Label& l) {
    Sequence seq(o, l);
    std::vector<ContextFragment> out;
    out.reserve(static_cast<size_t>(seq.size()));
    for (Py_ssize_t i = 0; i < seq.size(); ++i) {
        PyObject* item = seq[i];
        // Any other type stops the whole conversion with a TypeError naming the argument and the
        // position, such as "item 2 must be ContextFragment, not str".
        if (!FragmentClass::is_instance(item))
            throw TypeError(l.text() + " item " + std::to_string(i) + " must be ContextFragment, not " +
                            type_name(item));
        // The shared borrow is held only while this one record is copied.
        SharedBorrow b(item);
        out.push_back(FragmentClass::value(item));
    }
    return out;
}

}  // namespace corvane::py
