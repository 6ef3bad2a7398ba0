/*
 * Reads kernel socket tables and picks the entry that belongs to a local address and port. Text
 * tables go through `ParseProcNet` into entries that `FindSocket` searches; the binary macOS table
 * is walked in place by `FindPidInPcbList`, with a record size that `PcbRecordSize` derives from
 * the result of `KernelMajor`. Both searches return at once on an exact address and hold a UDP
 * wildcard match back until the end. The parsers work only on the caller's data, while `ExecPath`
 * reads a link from the file system.
 */
#include "component/process/process.h"

#include <unistd.h>

#include <charconv>
#include <cstring>

namespace zentra::component::process {
namespace {

// Fields of a /proc/net line, split at white space.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into `line`, so they are valid only as long as its text.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of a line leave `i == start`, which must not add an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be one number that fits `T`: an empty text, "12x" or a port of "1FFFF"
// fails. `out` may have changed even then, as "12x" leaves 12 in it.
template <class T>
bool ParseNumber(std::string_view s, T& out, int base) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90": the address words as the kernel prints them (each 32-bit
// word of the address in the machine's own order), then the port.
bool ParseEndpoint(std::string_view s, bool v6, netip::Addr& addr, std::uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  if (hex.size() != (v6 ? 32u : 8u) || !ParseNumber(s.substr(colon + 1), port, 16)) return false;
  std::uint8_t bytes[16];
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    if (!ParseNumber(hex.substr(w * 8, 8), word, 16)) return false;
    // Copying the word restores the address bytes in network order. On a little-endian machine
    // "0100007F" parses to 0x0100007F, which lies in memory as 7F 00 00 01, that is 127.0.0.1. The
    // port needs no such step: "1F90" is simply 8080.
    std::memcpy(bytes + w * 4, &word, 4);
  }
  addr = netip::Addr::FromSlice(bytes, v6 ? 16 : 4).Unmap();
  return true;
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

const Error& ErrNotFound() {
  static const Error e("process not found");
  return e;
}

const Error& ErrInvalidNetwork() {
  static const Error e("invalid network");
  return e;
}

Result<Network> ParseNetwork(std::string_view network) {
  if (network == "tcp") return Network::TCP;
  if (network == "udp") return Network::UDP;
  return Fail(ErrInvalidNetwork());
}

std::vector<SocketEntry> ParseProcNet(std::string_view table, bool v6) {
  std::vector<SocketEntry> out;
  std::size_t start = 0;
  bool first = true;
  while (start < table.size()) {
    auto lf = table.find('\n', start);
    std::string_view line = table.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A last line without a line feed moves `start` to the end, which stops the loop.
    start = lf == std::string_view::npos ? table.size() : lf + 1;
    if (first) {  // the column titles
      first = false;
      continue;
    }
    auto f = Fields(line);
    // Field 9, the inode, is the last one read, so a shorter line cannot be used.
    if (f.size() < 10) continue;
    SocketEntry e;
    e.v6 = v6;
    if (!ParseEndpoint(f[1], v6, e.local, e.port) || !ParseNumber(f[7], e.uid, 10) ||
        !ParseNumber(f[9], e.inode, 10))
      continue;
    out.push_back(e);
  }
  return out;
}

std::optional<SocketEntry> FindSocket(std::span<const SocketEntry> sockets, Network network, const netip::Addr& ip,
                                      std::uint16_t port) {
  netip::Addr want = ip.Unmap();
  std::optional<SocketEntry> fallback;
  for (const auto& s : sockets) {
    // A socket in TIME_WAIT keeps its port but has no owner (inode 0).
    if (s.port != port || s.inode == 0) continue;
    if (s.local == want) return s;
    // A wildcard socket of the same family: an IPv6 one also takes IPv4
    // traffic unless it is bound v6-only, which the table does not say.
    if (network == Network::UDP && s.local.IsUnspecified() && (s.local.Is4() == want.Is4() || s.v6))
      fallback = s;
  }
  return fallback;
}

Result<std::string> ExecPath(const std::string& proc, int pid) {
  const std::string path = proc + "/" + std::to_string(pid) + "/exe";
  auto link = ReadLink(path);
  if (!link) return Fail(Errorf("readlink {}: {}", path, std::strerror(errno)));
  // A program replaced on disk reads as "path (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (link->ends_with(kDeleted)) link->resize(link->size() - kDeleted.size());
  return *link;
}

// For example, a TCP record takes 384 + 208 = 592 bytes below 22 and 616 from 22 on. A major
// number of 0, from an unreadable release, selects the smaller size.
std::size_t PcbRecordSize(int kernelMajor, Network network) {
  std::size_t base = kernelMajor < 22 ? 384 : 408;
  return network == Network::TCP ? base + 208 : base;
}

int KernelMajor(std::string_view release) {
  int major = 0;
  auto dot = release.find('.');
  // Without a dot `substr` takes the whole text, so "22" gives 22 as well.
  if (!ParseNumber(release.substr(0, dot), major, 10)) return 0;
  return major;
}

std::optional<std::uint32_t> FindPidInPcbList(std::span<const std::uint8_t> table, std::size_t recordSize,
                                              Network network, const netip::Addr& ip, std::uint16_t port) {
  constexpr std::size_t kHeader = 24, kPort = 18, kFlags = 44, kAddr6 = 64, kAddr4 = 76, kPid = 172;
  // The process number ends at byte 176, beyond every other field read here. This check and the
  // loop bound keep all reads inside the table, and they rule out a size of 0, which would never
  // advance.
  if (recordSize < kPid + 4) return std::nullopt;
  const netip::Addr want = ip.Unmap();
  const bool want4 = want.Is4();
  std::optional<std::uint32_t> fallback;
  // A partial record at the end is left out: with 384-byte records, two need 24 + 768 = 792 bytes.
  for (std::size_t off = kHeader; off + recordSize <= table.size(); off += recordSize) {
    const std::uint8_t* rec = table.data() + off;
    if (Be16(rec + kPort) != port) continue;
    netip::Addr addr;
    bool from4 = false;
    // The family wanted decides which address is read, so a record with both flag bits set can
    // match either an IPv4 or an IPv6 search.
    if ((rec[kFlags] & 1) != 0 && want4) {
      addr = netip::Addr::FromSlice(rec + kAddr4, 4);
      from4 = true;
    } else if ((rec[kFlags] & 2) != 0 && !want4) {
      addr = netip::Addr::FromSlice(rec + kAddr6, 16).Unmap();
    } else {
      continue;
    }
    std::uint32_t pid = 0;
    // Copied bytewise because `rec` need not be aligned; unlike the port, the number is in the
    // machine's own order.
    std::memcpy(&pid, rec + kPid, 4);
    if (addr == want) return pid;
    if (network == Network::UDP && addr.IsUnspecified() && from4 == want4) fallback = pid;
  }
  return fallback;
}

}  // namespace zentra::component::process
