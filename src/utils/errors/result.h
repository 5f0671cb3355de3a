// Result<T>: the value of an operation that either produces a T or fails with an Error.
// A result holds exactly one of the two. Like Error it is a plain value: copies are
// independent, and a const result may be read from several threads.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "utils/errors/error.h"

namespace ndfs {

template <class T>
class Result {
 public:
  // A success holding `value`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  // A failure; `err` must be present (an absent error is not a value).
  Result(Error err) : state_(std::in_place_index<1>, std::move(err)) {  // NOLINT: implicit
    assert(std::get<1>(state_));
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; precondition: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The failure; absent when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace ndfs
