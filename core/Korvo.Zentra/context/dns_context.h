#pragma once
// The context the local DNS server makes for every query it serves.

#include <string>
#include <string_view>
#include <utility>

#include "common/utils/uuid.h"
#include "context/context.h"

namespace zentra::context {

/// How a query was answered, as the DNS handler records it.
inline constexpr std::string_view DnsTypeRaw = "raw";        // through the resolver
inline constexpr std::string_view DnsTypeFakeIP = "fakeip";  // from the fake-IP pool
inline constexpr std::string_view DnsTypeHost = "host";      // from the static hosts

/// A query's context: the parent's deadline and cancellation (it can be passed
/// wherever a `Context` is expected), a fresh random identifier, the query
/// message and how it was answered. `Message` is the DNS side's message type.
template <class Message>
class DNSContext : public Context {
 public:
  DNSContext(const Context& parent, Message msg)
      : Context(parent), id_(common::utils::NewUUIDV4()), msg_(std::move(msg)) {}

  const common::utils::UUID& ID() const { return id_; }
  const Message& Msg() const { return msg_; }
  void SetType(std::string_view tp) { tp_ = tp; }
  const std::string& Type() const { return tp_; }

 private:
  common::utils::UUID id_;
  Message msg_;
  std::string tp_;
};

}  // namespace zentra::context
