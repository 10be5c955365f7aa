// The one failure type of the updater's core.
//
// An Error is a message text plus, optionally, a typed payload that a caller
// must be able to recognise (for example the changed host key of a
// connection). Wrapping keeps the inner message after a prefix ("prefix: inner")
// and keeps the payload, so a wrapped error is still recognisable. A
// default-constructed Error means success. Errors are cheap to copy; the
// payload is shared and immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>

namespace kelva::base {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // An error carrying `payload`, recognisable with As<T>().
  template <class T>
  static Error With(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const T>(std::move(payload));
    e.type_ = typeid(T);
    return e;
  }

  // "prefix: inner", keeping inner's payload. Wrapping success gives success.
  static Error Wrap(const std::string& prefix, const Error& inner) {
    if (!inner) return inner;
    Error e = inner;
    e.message_ = prefix + ": " + inner.message_;
    return e;
  }

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  // The payload if it is of type T, else nullptr.
  template <class T>
  const T* As() const {
    if (!payload_ || type_ != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(payload_.get());
  }

 private:
  std::string message_;
  bool failed_ = false;
  std::shared_ptr<const void> payload_;
  std::type_index type_ = typeid(void);
};

// A value or the Error that prevented it.
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Expected(Error error) : v_(std::move(error)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; success (an empty Error) when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kelva::base
