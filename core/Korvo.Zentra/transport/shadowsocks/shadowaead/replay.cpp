#include "transport/shadowsocks/shadowaead/replay.h"

namespace zentra::transport::shadowsocks::shadowaead {

bool SaltFilter::CheckAndAdd(std::span<const std::uint8_t> salt) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  if (current_.contains(key) || previous_.contains(key)) return false;
  Insert(std::move(key));
  return true;
}

void SaltFilter::Add(std::span<const std::uint8_t> salt) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  Insert(std::move(key));
}

void SaltFilter::Insert(std::string key) {
  // Two generations: the older one goes whole when the newer one is full, so
  // memory stays bounded and a salt is remembered for at least `capacity_`
  // later ones.
  if (current_.size() >= capacity_) {
    previous_ = std::move(current_);
    current_.clear();
  }
  current_.insert(std::move(key));
}

}  // namespace zentra::transport::shadowsocks::shadowaead
