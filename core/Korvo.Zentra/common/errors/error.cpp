#include "common/errors/error.h"

namespace zentra::common::errors {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), {std::move(cause)}, {}}));
}

Error Error::Join(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(errors), {}}));
}

Error Error::FromCode(std::error_code code) {
  return Error(std::make_shared<Node>(Node{code.message(), {}, std::any(code)}));
}

bool Error::Is(const Error& target) const {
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
