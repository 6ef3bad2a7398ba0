/*
 * Builds errors as shared nodes holding a text, a list of causes and an optional payload, so
 * wrapping forms a tree that Is() searches depth first.
 */
#include "common/errors/error.h"

namespace zentra::common::errors {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), {std::move(cause)}, {}}));
}

Error Error::WrapAll(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(causes), {}}));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error comes back without a new node around it, so it keeps its identity and payload.
  // An empty list gives an error with empty text.
  if (errors.size() == 1) return std::move(errors.front());
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(errors), {}}));
}

Error Error::FromCode(std::error_code code) {
  // System messages in the lower-case form the engine's texts use
  // ("connection refused", "no such file or directory").
  std::string text = code.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  // Keeps the code as the payload, which Code() reads back.
  return Error(std::make_shared<Node>(Node{std::move(text), {}, std::any(code)}));
}

bool Error::Is(const Error& target) const {
  // Compares nodes, not texts: two errors built separately from the same text don't match.
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

std::error_code Error::Code() const {
  if (const auto* c = As<std::error_code>()) return *c;
  return {};
}

}  // namespace zentra::common::errors
