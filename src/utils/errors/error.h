// Error values: the agent returns failures beside results instead of throwing.
// An `Error` is either absent (success) or a shared, immutable description with a
// text and an optional cause. Copies are cheap and safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

namespace ndfs {

// The polymorphic part of an error value. Subclasses add data (a status code, a stack).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text.
  virtual std::string Error() const = 0;
  // The wrapped cause, or nullptr.
  virtual std::shared_ptr<const ErrorValue> Cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;  // absent: success
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // True when an error is present (a failure), like `err != nil`.
  explicit operator bool() const { return value_ != nullptr; }
  // The error's text; empty when absent.
  std::string Text() const { return value_ ? value_->Error() : std::string(); }
  // The cause of a wrapped error; absent when there is none.
  Error Cause() const { return value_ ? Error(value_->Cause()) : Error(); }
  const ErrorValue* Value() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& Shared() const { return value_; }

  // The value as a given subclass, or nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(value_.get());
  }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error with the given text.
Error NewError(std::string text);
// A wrapped error: its text is `message + ": " + cause.Text()` and the cause stays reachable.
Error WrapError(Error cause, std::string message);

// Describes errno (or the given code) as text, like strerror, in one place.
std::string ErrnoText(int code);
// A plain error made from an errno code: `prefix` + ": " + the description (no prefix when empty).
Error ErrnoError(int code, const std::string& prefix = "");

// What an exception carried, as text: the start-up guard and the command tasks log it.
class Abort : public std::exception {
 public:
  explicit Abort(Error error) : error_(std::move(error)), text_(error_.Text()) {}
  explicit Abort(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  std::string text_;
};

}  // namespace ndfs

// `{}` prints an error value as its text.
template <>
struct fmt::formatter<ndfs::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const ndfs::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
