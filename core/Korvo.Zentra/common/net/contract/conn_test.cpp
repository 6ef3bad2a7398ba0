#include "common/net/contract/conn.h"

#include <gtest/gtest.h>

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentra::common::net {
namespace {

// A bottom layer that can half-close, and a wrapper that can be told whether
// it also offers a capability.
class Socket : public Conn, public HalfCloser {
 public:
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEof); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1", 1}; }
  Addr RemoteAddr() const override { return {"tcp", "::1", 2}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  Result<void> CloseWrite() override {
    ++half_closes;
    return {};
  }
  int half_closes = 0;
};

class Wrap : public Socket, public Wrapper {
 public:
  explicit Wrap(ConnPtr inner) : inner_(std::move(inner)) {}
  Layer* Upstream() const override { return inner_.get(); }

 private:
  ConnPtr inner_;
};

// A wrapper that offers nothing itself.
class Plain : public Conn, public Wrapper {
 public:
  explicit Plain(ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Layer* Upstream() const override { return inner_.get(); }

 private:
  ConnPtr inner_;
};

TEST(FindCapability, WalksLayersAndTakesTheFirst) {
  auto socket = std::make_unique<Socket>();
  Socket* bottom = socket.get();
  Plain top(std::make_unique<Plain>(std::move(socket)));
  EXPECT_EQ(FindCapability<HalfCloser>(top), bottom);
  EXPECT_EQ(FindCapability<CachedReader>(top), nullptr);

  // An outer layer that offers the capability wins over the one below.
  Wrap outer(std::make_unique<Socket>());
  EXPECT_EQ(FindCapability<HalfCloser>(outer), static_cast<HalfCloser*>(&outer));
}

TEST(FindCapability, StopsAtAWrapperWithoutUpstream) {
  Plain empty(nullptr);
  EXPECT_EQ(FindCapability<HalfCloser>(empty), nullptr);
  EXPECT_EQ(FindCapability<HalfCloser>(static_cast<Layer*>(nullptr)), nullptr);
}

// Two capabilities that sit at different places in different classes.
struct First {
  virtual ~First() = default;
  int first = 1;
};
struct Second {
  virtual ~Second() = default;
  int second = 2;
};
struct OnlyLayer : Layer {};
struct LayerFirst : Layer, First {};
struct SecondLayerFirst : Second, Layer, First {};
struct Deeper : SecondLayerFirst {
  int more = 3;
};
struct Shared : virtual Layer, virtual Second {};
struct SharedTwice : Shared, First {};

// More types than a thread's memory of answers holds: each has First
// where it lies in its own class, Second in every other one.
template <int N>
struct Many : std::conditional_t<N % 2 == 0, LayerFirst, SecondLayerFirst> {
  char pad[N + 1] = {};
};
template <int... N>
auto ManyLayers(std::integer_sequence<int, N...>) {
  return std::tuple<Many<N>...>{};
}

// The remembered answers are those of dynamic_cast, for each dynamic type,
// asked again and in turns so that every answer comes from the memory too,
// also when more types than it holds take turns.
TEST(CapabilityCast, AnswersAsDynamicCastForEveryType) {
  OnlyLayer a;
  LayerFirst b;
  SecondLayerFirst c;
  Deeper d;
  SharedTwice e;
  auto many = ManyLayers(std::make_integer_sequence<int, 24>{});
  std::vector<Layer*> layers = {&a, &b, &c, &d, &e, &d, &c, &b, &a, &e};
  std::apply([&](auto&... m) { (layers.push_back(&m), ...); }, many);
  std::apply([&](auto&... m) { (layers.push_back(&m), ...); }, many);
  for (int round = 0; round < 3; ++round) {
    for (Layer* l : layers) {
      EXPECT_EQ(CapabilityCast<First>(l), dynamic_cast<First*>(l));
      EXPECT_EQ(CapabilityCast<Second>(l), dynamic_cast<Second*>(l));
      if (auto* f = CapabilityCast<First>(l)) {
        EXPECT_EQ(f->first, 1);
      }
      if (auto* s = CapabilityCast<Second>(l)) {
        EXPECT_EQ(s->second, 2);
      }
    }
  }
  EXPECT_EQ(CapabilityCast<First>(nullptr), nullptr);
}

TEST(ConnAddr, String) {
  EXPECT_EQ((Addr{"tcp", "127.0.0.1", 80}).String(), "127.0.0.1:80");
  EXPECT_EQ((Addr{"udp", "::1", 53}).String(), "[::1]:53");
  EXPECT_EQ((Addr{"tcp", "example.com", 443}).String(), "example.com:443");
  EXPECT_EQ(Addr{}.String(), "");
  EXPECT_TRUE(Addr{}.Empty());
}

TEST(Sentinels, AreDistinctAndFoundThroughWraps) {
  Error wrapped = Errorf("read tcp: {}", ErrDeadlineExceeded);
  EXPECT_TRUE(IsTimeout(wrapped));
  EXPECT_FALSE(IsTimeout(ErrEof));
  EXPECT_FALSE(ErrEof == ErrClosed);
  EXPECT_EQ(wrapped.Text(), "read tcp: i/o timeout");
}

}  // namespace
}  // namespace zentra::common::net
