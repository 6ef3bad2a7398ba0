#pragma once
// Packet obfuscators of the Hysteria carriers, over caller-supplied buffers.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace zentra::transport::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  /// Recovers the packet in `in` into `out`; 0 means `in` is not a valid packet.
  virtual std::size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  /// Writes the disguised form of `in` into `out`; its length.
  virtual std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

/// 16 fresh salt bytes, then the payload XORed with SHA-256(key ‖ salt).
class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::string key) : key_(std::move(key)) {}
  std::size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  /// `Obfuscate` with a given salt (known-answer tests).
  std::size_t ObfuscateWithSalt(std::span<const std::byte> in, std::span<const std::byte, 16> salt,
                                std::span<std::byte> out) const;

 private:
  std::string key_;
};

class DummyObfuscator final : public Obfuscator {
 public:
  std::size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
};

inline ObfuscatorPtr NewXPlusObfuscator(std::string key) { return std::make_shared<XPlusObfuscator>(std::move(key)); }
inline ObfuscatorPtr NewDummyObfuscator() { return std::make_shared<DummyObfuscator>(); }

}  // namespace zentra::transport::hysteria::obfs
