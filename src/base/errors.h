// Typed errors of the core. The Python boundary maps each kind to one
// standard exception type; anything else that escapes is an internal fault.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

enum class ErrorKind { Type, Value, Overflow, Key, IO, Runtime, Attribute };

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

struct TypeError : Error {
    explicit TypeError(const std::string& m) : Error(ErrorKind::Type, m) {}
};
struct ValueError : Error {
    explicit ValueError(const std::string& m) : Error(ErrorKind::Value, m) {}
};
struct OverflowError : Error {
    explicit OverflowError(const std::string& m) : Error(ErrorKind::Overflow, m) {}
};
struct KeyError : Error {
    explicit KeyError(const std::string& m) : Error(ErrorKind::Key, m) {}
};
struct IOError : Error {
    explicit IOError(const std::string& m) : Error(ErrorKind::IO, m) {}
};
struct RuntimeError : Error {
    explicit RuntimeError(const std::string& m) : Error(ErrorKind::Runtime, m) {}
};
struct AttributeError : Error {
    explicit AttributeError(const std::string& m) : Error(ErrorKind::Attribute, m) {}
};

}  // namespace corvane
