#pragma once
// A connection that records the size of every write passing through it to
// the connection it wraps: tests use it to see how a layer above cuts its
// output into writes.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/net/contract/conn.h"

namespace zentra::testing {

class WriteSizeRecorder final : public common::net::Conn {
 public:
  WriteSizeRecorder(common::net::ConnPtr inner, std::vector<std::size_t>& sizes)
      : inner_(std::move(inner)), sizes_(sizes) {}
  common::net::Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  common::net::Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    sizes_.push_back(from.size());
    return inner_->Write(from);
  }
  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(common::net::Deadline at) override { return inner_->SetWriteDeadline(at); }

 private:
  common::net::ConnPtr inner_;
  std::vector<std::size_t>& sizes_;
};

}  // namespace zentra::testing
