// Errors are values: a failure carries one exact, user-facing message and
// travels up the call chain inside a Result or a Status.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace halvirvpn::base {

class Error {
 public:
  // The conditions callers act on; everything else is Other. Callers branch
  // on the kind, never on the text: the same kind may have several texts.
  // The connection kinds have their factories in base/connection.h.
  enum class Kind {
    Other,
    NotFound,
    AlreadyExists,
    TimedOut,           // a deadline passed, or a peer stopped answering
    Closed,             // the connection was closed on our side
    Canceled,           // the caller's context was cancelled
    Reset,              // the peer reset the connection
    Refused,            // the peer refused the connection
    WouldBlock,         // a non-blocking call found nothing to move now
    CredentialRefused,  // the control service refused the node's credential
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Other) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool notFound() const { return kind_ == Kind::NotFound; }

  // "context: cause", the wrapping used where a layer keeps the lower cause.
  Error wrap(std::string_view context) const { return Error(fmt::format("{}: {}", context, message_), kind_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_ = Kind::Other;
};

inline Error makeError(std::string message) { return Error(std::move(message)); }

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or an error. Access to the wrong alternative is a programming
// fault and asserts.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace halvirvpn::base

// Return early from the enclosing function when `expr` (a Status or Result)
// failed, passing its error up unchanged.
#define HALVIRVPN_TRY(expr)                  \
  do {                                       \
    auto&& halvirvpn_try_ = (expr);          \
    if (!halvirvpn_try_.ok()) return halvirvpn_try_.error(); \
  } while (0)
