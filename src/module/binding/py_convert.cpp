/*
 * Converts Python arguments and attribute values into C++ values. Type and range errors are thrown
 * as TypeError or OverflowError whose text starts with Label::text(). Other interpreter errors
 * stay set, get a note naming the argument, and are reported by throwing ErrorAlreadySet. All
 * unsigned widths share one helper that reads a signed 64-bit value first and uses the unsigned
 * reader only on positive overflow. Sequence copies its input into a private list, and StrList's
 * views point into that list's items.
 */
#include "module/binding/py_convert.h"

#include "base/errors.h"

namespace corvane::py {

std::string Label::text() const {
    // For owner "Engine" and name "path", an Attribute label gives "attribute 'path' of 'Engine'
    // objects", and an Argument label gives "Engine() argument 'path'".
    if (kind == Attribute) return std::string("attribute '") + name + "' of '" + owner + "' objects";
    return std::string(owner) + "() argument '" + name + "'";
}

namespace {

// Adds a note naming the argument to the exception in flight.
void annotate_pending(const Label& l) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr) {
        std::string note = "while converting " + l.text();
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        // A failed add_note is cleared, so the restore below puts back the original exception
        // rather than the note's error.
        if (r == nullptr)
            PyErr_Clear();
        else
            Py_DECREF(r);
    }
    PyErr_Restore(type, value, tb);
}

// Clears the exception in flight and returns its text.
std::string take_pending_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text;
    // If str() of the exception fails, the text stays empty; the pending error is cleared either
    // way.
    if (PyObject* s = value != nullptr ? PyObject_Str(value) : nullptr) {
        if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
        Py_DECREF(s);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// The int value of o as an unsigned 64-bit integer, or the errors of the
// unsigned converters.
uint64_t unsigned_value(PyObject* o, const Label& l, const char* width) {
    Ref index;
    // A non-int with __index__ is converted first; index keeps that int alive while o points at
    // it, and a failed __index__ throws through Ref::steal.
    if (!PyLong_Check(o)) {
        if (!PyIndex_Check(o)) raise_type(l, "int", o);
        index = Ref::steal(PyNumber_Index(o));
        o = index.get();
    }
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (s == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    // overflow < 0 means below the long long range, so both cases are negative; -1 fails here,
    // while 2**63 has overflow 1 and goes on to the unsigned read.
    if (overflow < 0 || (overflow == 0 && s < 0))
        throw OverflowError(l.text() + ": can't convert negative int to unsigned");
    if (overflow == 0) return static_cast<uint64_t>(s);
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    // Only values above 2**63-1 get here; past 2**64-1 the interpreter's OverflowError is replaced
    // by one naming the label and width.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw OverflowError(l.text() + ": int too big to convert to " + width);
    }
    return u;
}

}  // namespace

const char* type_name(PyObject* o) { return o == Py_None ? "None" : Py_TYPE(o)->tp_name; }

void raise_type(const Label& l, const char* expected, PyObject* got) {
    throw TypeError(l.text() + " must be " + expected + ", not " + type_name(got));
}

std::string_view as_str(PyObject* o, const Label& l) {
    if (!PyUnicode_Check(o)) raise_type(l, "str", o);
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s == nullptr) {
        // A lone surrogate cannot be encoded: keep the interpreter's
        // UnicodeEncodeError and say which argument held it.
        annotate_pending(l);
        throw ErrorAlreadySet{};
    }
    return std::string_view(s, static_cast<size_t>(len));
}

std::optional<std::string_view> as_optional_str(PyObject* o, const Label& l) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return as_str(o, l);
}

uint32_t as_u32(PyObject* o, const Label& l) {
    uint64_t v = unsigned_value(o, l, "unsigned 32-bit");
    // 2**32 passes unsigned_value but is rejected here with the same message shape.
    if (v > UINT32_MAX) throw OverflowError(l.text() + ": int too big to convert to unsigned 32-bit");
    return static_cast<uint32_t>(v);
}

uint64_t as_u64(PyObject* o, const Label& l) { return unsigned_value(o, l, "unsigned 64-bit"); }

size_t as_usize(PyObject* o, const Label& l) {
    static_assert(sizeof(size_t) == sizeof(uint64_t), "64-bit platforms only");
    return unsigned_value(o, l, "unsigned 64-bit");
}

double as_f64(PyObject* o, const Label& l) {
    // Float subclasses and other numbers go through PyFloat_AsDouble, where -1.0 is also a valid
    // result, so PyErr_Occurred decides.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        // TypeError is replaced by a labelled one, OverflowError (a huge int) keeps its text
        // behind the label, and any other error is kept and annotated.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type(l, "a real number", o);
        }
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // Named like the integer converters' overflow: "{argument}: {text}".
            throw OverflowError(l.text() + ": " + take_pending_text());
        }
        annotate_pending(l);
        throw ErrorAlreadySet{};
    }
    return v;
}

bool as_bool(PyObject* o, const Label& l) {
    if (!PyBool_Check(o)) raise_type(l, "bool", o);
    return o == Py_True;
}

Sequence::Sequence(PyObject* o, const Label& l) {
    // str is refused although it is a sequence; a failing PySequence_List throws through
    // Ref::steal.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_type(l, "a sequence", o);
    list_ = Ref::steal(PySequence_List(o));
}

StrList::StrList(PyObject* o, const Label& l) : seq_(o, l) {
    views_.reserve(static_cast<size_t>(seq_.size()));
    for (Py_ssize_t i = 0; i < seq_.size(); ++i) {
        PyObject* item = seq_[i];
        // Checked here so the message can give the item's index; as_str can still fail on a lone
        // surrogate.
        if (!PyUnicode_Check(item))
            throw TypeError(l.text() + " item " + std::to_string(i) + " must be str, not " + type_name(item));
        views_.push_back(as_str(item, l));
    }
}

}  // namespace corvane::py
