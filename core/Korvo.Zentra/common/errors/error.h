#pragma once
// The engine's error value: a fixed text, an optional wrapped cause and an
// identity, so that a caller can ask whether an error is (or wraps) a known
// sentinel. Operations return Result<T> = std::expected<T, Error>.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zentra::common::errors {

class Error {
 public:
  /// A new error with its own identity. Two errors made apart are never `Is`
  /// each other, even with equal texts.
  explicit Error(std::string text);

  /// A new error whose text is `text` and which wraps `cause` (the "%w" form:
  /// the caller puts the cause's text into `text` where it belongs).
  static Error Wrap(std::string text, Error cause);

  /// A new error whose text is `text` and which wraps every one of `causes`
  /// (the form with several "%w").
  static Error WrapAll(std::string text, std::vector<Error> causes);

  /// Several failures of one operation as one error, printed one per line.
  /// Returns the only one unchanged when there is one.
  static Error Join(std::vector<Error> errors);

  /// An error carrying a typed detail record that `As<T>` finds again.
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    return Error(std::make_shared<Node>(Node{std::move(text), {}, std::any(std::move(detail))}));
  }

  /// An error from a system error code (its message as text, the code kept).
  static Error FromCode(std::error_code code);

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  /// Whether this error is `target` or wraps it at any depth (joined errors
  /// are searched too).
  bool Is(const Error& target) const;

  /// The first error in the chain that carries a detail of type T.
  template <class T>
  const T* As() const {
    if (const T* d = std::any_cast<T>(&node_->detail)) return d;
    for (const auto& c : node_->causes)
      if (const T* d = c.As<T>()) return d;
    return nullptr;
  }

  /// The wrapped errors (one for a wrap, several for a join).
  const std::vector<Error>& Causes() const { return node_->causes; }

  /// The system error code, when the error came from one (or wraps one).
  std::error_code Code() const;

  /// Identity comparison, as a comparison against a sentinel reads.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

/// A new error from a format string, fmt syntax. The first Error argument (if
/// any) becomes the wrapped cause, so `Errorf("dial {}: {}", addr, err)` is the
/// "%w" form.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args);

}  // namespace zentra::common::errors

template <>
struct fmt::formatter<zentra::common::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const zentra::common::errors::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace zentra::common::errors {

namespace detail {
inline void FindCause(const Error*&) {}
template <class A, class... Rest>
void FindCause(const Error*& found, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) {
    if (found == nullptr) found = &a;
  }
  FindCause(found, rest...);
}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  const Error* cause = nullptr;
  detail::FindCause(cause, args...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (cause != nullptr) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace zentra::common::errors

namespace zentra {
using common::errors::Error;
using common::errors::Errorf;
template <class T>
using Result = std::expected<T, Error>;
/// The failure of a Result, so that `return Fail(err);` reads as it means.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
}  // namespace zentra
