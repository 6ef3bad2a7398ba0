#pragma once
// The padding scheme that shapes the first writes of an AnyTLS session and the
// filler of its connection preamble, and the key=value text form that the
// scheme and the settings frames share.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::transport::anytls::padding {

/// Lines of "key=value" joined by single line feeds.
using StringMap = std::map<std::string, std::string, std::less<>>;

/// Every entry as key=value, joined by line feeds, no line feed at the end.
std::string ToBytes(const StringMap& m);
/// Splits at every line feed and each line at its first "="; lines without
/// one are skipped, nothing is trimmed, a later key wins.
StringMap StringMapFromBytes(std::string_view text);

/// The check mark in a size list: stop when nothing remains to write.
inline constexpr std::int64_t kCheckMark = -1;

/// The scheme every client starts from and a server uses unless configured.
inline constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

/// Draws a number from 0 up to (not including) `bound` (above 0).
using SizeSource = std::function<std::uint64_t(std::uint64_t bound)>;

/// One parsed scheme; never changes after parsing.
class PaddingFactory {
 public:
  /// The scheme of `raw`, or null when it is not one (no entry, or no
  /// decimal "stop").
  static std::shared_ptr<const PaddingFactory> New(std::string_view raw);

  /// The sizes for write `n`: positive sizes and check marks, drawn afresh
  /// from `source` (a cryptographically secure one when null).
  std::vector<std::int64_t> GenerateRecordPayloadSizes(std::uint32_t n, const SizeSource* source = nullptr) const;

  const StringMap& Scheme() const { return scheme_; }
  const std::string& RawScheme() const { return raw_; }
  /// Writes 1 to `Stop` - 1 are padded.
  std::uint32_t Stop() const { return stop_; }
  /// MD5 of the raw text, 32 lower-case hexadecimal digits.
  const std::string& Md5() const { return md5_; }

 private:
  PaddingFactory() = default;
  StringMap scheme_;
  std::string raw_;
  std::uint32_t stop_ = 0;
  std::string md5_;
};
using FactoryPtr = std::shared_ptr<const PaddingFactory>;

/// The default scheme, parsed once.
FactoryPtr DefaultFactory();

/// The current scheme of a client or a server listener, shared by all its
/// sessions and replaced atomically.
class Slot {
 public:
  Slot() : current_(DefaultFactory()) {}
  FactoryPtr Load() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  void Store(FactoryPtr f) {
    std::lock_guard lock(mu_);
    current_ = std::move(f);
  }
  /// Where padded sizes are drawn from; tests seed it.
  void SetSizeSource(SizeSource source) {
    std::lock_guard lock(mu_);
    source_ = std::make_shared<SizeSource>(std::move(source));
  }
  std::shared_ptr<const SizeSource> Source() const {
    std::lock_guard lock(mu_);
    return source_;
  }

 private:
  mutable std::mutex mu_;
  FactoryPtr current_;
  std::shared_ptr<const SizeSource> source_;
};
using SlotPtr = std::shared_ptr<Slot>;

/// Installs `raw` in `slot` when it parses; otherwise leaves the slot as it
/// was and returns false.
bool UpdatePaddingScheme(std::string_view raw, Slot& slot);

/// The preamble filler length of a scheme: the first entry of key "0" when
/// it is a size (capped at what 16 bits hold), else 0.
std::uint16_t PreambleFillerLength(const PaddingFactory& f, const SizeSource* source = nullptr);

}  // namespace zentra::transport::anytls::padding
