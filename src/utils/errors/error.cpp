/*
 * Provides the plain and wrapping ErrorValue kinds behind NewError and WrapError, plus the text of
 * errno codes.
 */
#include "utils/errors/error.h"

#include <cstring>

namespace ndfs {
namespace {

class PlainError : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string message, std::shared_ptr<const ErrorValue> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Error() const override {
    // Without a cause the text is the message alone, with no ": " appended.
    return cause_ ? message_ + ": " + cause_->Error() : message_;
  }
  std::shared_ptr<const ErrorValue> Cause() const override { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorValue> cause_;
};

}  // namespace

Error NewError(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error WrapError(Error cause, std::string message) {
  return Error(std::make_shared<WrappedError>(std::move(message), cause.Shared()));
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

Error ErrnoError(int code, const std::string& prefix) {
  // For example, code ENOENT with prefix "open" gives "open: " followed by its description.
  return prefix.empty() ? NewError(ErrnoText(code)) : NewError(prefix + ": " + ErrnoText(code));
}

}  // namespace ndfs
