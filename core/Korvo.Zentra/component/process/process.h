#pragma once
// Finds the program that owns a local TCP or UDP socket, given the socket's
// local address and port (the connection's source). On Linux the kernel's
// socket tables in /proc/net give the socket's inode and user, and the
// /proc/PID/fd links give the process that holds it. The record walk of the
// macOS socket-table layout is kept beside it as a pure function.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"

namespace zentra::component::process {

namespace netip = ::zentra::common::netip;

/// The failure "process not found".
const Error& ErrNotFound();
/// The failure "invalid network".
const Error& ErrInvalidNetwork();

enum class Network { TCP, UDP };
/// "tcp" or "udp"; anything else fails with "invalid network".
Result<Network> ParseNetwork(std::string_view network);

/// One socket of a kernel table.
struct SocketEntry {
  netip::Addr local;  // IPv4-mapped addresses unmapped
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool v6 = false;  // read from the IPv6 table
};

/// The sockets of one /proc/net table ("tcp", "tcp6", "udp", "udp6" text).
/// Lines that do not parse are skipped.
std::vector<SocketEntry> ParseProcNet(std::string_view table, bool v6);

/// The socket bound to `ip` and `port`: an exact address wins; for UDP a
/// socket on the unspecified address of the same family serves when none
/// does (the last such one).
std::optional<SocketEntry> FindSocket(std::span<const SocketEntry> sockets, Network network, const netip::Addr& ip,
                                      std::uint16_t port);

/// The owner of a local socket: its user and executable path.
struct Owner {
  std::uint32_t uid = 0;
  std::string path;
};

/// Looks the socket up in this system's tables. Fails with "invalid
/// network", "process not found", or the error of a table read.
Result<Owner> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port);

/// The number of the process that holds socket `inode`, from the fd links
/// below `proc` (normally "/proc"); none when no process does.
std::optional<int> FindPidOfInode(const std::string& proc, std::uint64_t inode);

/// The executable of process `pid` below `proc`.
Result<std::string> ExecPath(const std::string& proc, int pid);

// The macOS socket-table layout ("net.inet.tcp.pcblist_n" and its UDP twin):
// a 24-byte header, then fixed-size records.

/// The record size for a kernel release major number: 384 bytes below 22,
/// 408 from 22; TCP records carry 208 bytes more.
std::size_t PcbRecordSize(int kernelMajor, Network network);
/// The kernel major number of a release text ("22.1.0" -> 22); 0 if unreadable.
int KernelMajor(std::string_view release);
/// Walks the records of one table and gives the process number that owns
/// the socket, or, for UDP, the owner of the last socket on the unspecified
/// address of the same family; none when nothing fits.
std::optional<std::uint32_t> FindPidInPcbList(std::span<const std::uint8_t> table, std::size_t recordSize,
                                              Network network, const netip::Addr& ip, std::uint16_t port);

}  // namespace zentra::component::process
