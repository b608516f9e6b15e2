// platform/result.h -- the error type every fallible platform call returns.
// An Error carries the OS error number (0 when not from the OS) and its text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace mirantel::platform {

struct Error {
    int code = 0;          // errno value, 0 when the failure is ours
    std::string text;      // strerror-style text, e.g. "Address already in use"
};

// Builds an Error from an errno value.
Error os_error(int errno_value);

// A value or an error of type E. Deliberately tiny: has_value/value/error and explicit bool.
// Used with our OS Error here (Result) and with protocol errors on the packet path.
template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
    Expected(E error) : v_(std::move(error)) {}          // NOLINT
    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class T>
using Result = Expected<T, Error>;

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : ok_(false), error_(std::move(error)) {}   // NOLINT
    static Status ok() { return {}; }
    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const Error& error() const { return error_; }

private:
    bool ok_ = true;
    Error error_;
};

}  // namespace mirantel::platform
