#pragma once
// Finds the program that owns a local TCP or UDP socket, given the socket's
// local address and port (the connection's source) and, where known, its
// peer (the address the connection came in on). On Linux the kernel's socket
// diagnostics give the socket's inode and user, and the /proc/PID/fd links
// the process that holds it (process_linux.cpp). The record walk of the macOS
// socket-table layout is kept beside it as a pure function.

#include <chrono>
#include <cstdint>
#include <memory>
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

/// Looks the socket up in this system's tables: the one whose local end is
/// `ip`:`port` and whose peer is `peer`:`peerPort` (an invalid `peer`: any).
/// Fails with "invalid network", "process not found" (also for a socket that
/// has closed), or the error of a table read. May wait (see
/// `FindProcessStep`): callers on an I/O thread use `FindProcessStep`.
Result<Owner> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port,
                              const netip::Addr& peer = {}, std::uint16_t peerPort = 0);

/// One try of `FindProcessName`: the owner; or, with `quick`, that the
/// look-up must go on where it may wait (`more`): a `quick` try only makes
/// calls that answer at once (the socket's diagnostics, the descriptors
/// earlier look-ups point to), fit for an I/O thread; or the time to try
/// again at, when all that remains is a walk of every process and one ran
/// too recently. The next try passes `socket` back, the socket as first
/// found and when.
struct LookupStep {
  std::optional<Owner> owner;
  bool more = false;
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  std::optional<std::pair<SocketEntry, std::chrono::steady_clock::time_point>> socket;
};
Result<LookupStep> FindProcessStep(
    std::string_view network, const netip::Addr& ip, std::uint16_t port, const netip::Addr& peer,
    std::uint16_t peerPort, std::optional<std::pair<SocketEntry, std::chrono::steady_clock::time_point>> socket,
    bool quick);

#if !defined(__APPLE__)
/// The socket of `network` whose local end is `ip`:`port` and whose peer is
/// `peer`:`peerPort`, as the kernel's socket diagnostics (netlink) report it:
/// an exact question when the peer is known (for UDP an unconnected socket on
/// the port, or one on the wildcard address, also answers), else every socket
/// of the protocol, matched as `FindSocket` does. None when the kernel holds
/// no such socket, or only one without an owner (a closed connection in its
/// last states). Fails when the kernel does not answer such questions, and
/// with `quick` when the answer would take more than the one question.
Result<std::optional<SocketEntry>> DiagLookup(Network network, const netip::Addr& ip, std::uint16_t port,
                                              const netip::Addr& peer, std::uint16_t peerPort, bool quick = false);

/// Which process holds a socket inode, from the /proc/PID/fd links. Read in
/// turn, until one holds it: the descriptor where the inode was last seen
/// (by the last walk of every process, or by another look-up's reads), the
/// descriptor numbers that recent connections of the recent processes used
/// (a new socket takes the lowest free number, most often one a closed
/// connection left), the whole tables of the small recent processes, the
/// processes the last walk did not see, the tables of the other recent
/// processes. A walk of every process runs only when all of those miss, and
/// not when one began after the socket was seen (the socket has closed since,
/// or no readable process holds it); walks begin at least `walkGap` apart.
class SocketOwners {
 public:
  explicit SocketOwners(std::string proc = "/proc",
                        std::chrono::milliseconds walkGap = std::chrono::milliseconds(250));
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  struct Step {
    int pid = 0;  // 0: no process holds it
    std::string path;  // the executable of `pid`
    std::optional<std::chrono::steady_clock::time_point> retryAt;  // a walk is due then
    bool more = false;  // `quick`: not among the descriptors earlier look-ups point to
  };
  /// The holder of `inode`, a socket known to exist at `seen`. `quick` reads
  /// only where the last walk saw it and the recent processes' recent
  /// descriptor numbers.
  Step Find(std::uint64_t inode, std::chrono::steady_clock::time_point seen, bool quick = false);
  /// Walks of every process so far.
  std::size_t Walks() const;

  /// The one the look-up uses.
  static SocketOwners& Shared();

 private:
  struct State;
  std::string proc_;
  std::chrono::milliseconds walkGap_;
  std::unique_ptr<State> state_;
};
#endif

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
