// The Linux look-up. The kernel's socket diagnostics (netlink) give the one
// socket's inode and user for its exact addresses, without printing whole
// tables; the process that holds the inode comes from the /proc/PID/fd links,
// read where a new socket most likely is (`SocketOwners`, process.h). A walk
// of every process's descriptors runs only when all of that misses, a few
// times a second at most.

#if !defined(__APPLE__)

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "component/process/process.h"

namespace zentra::component::process {
namespace {

using Clock = std::chrono::steady_clock;

// Processes whose descriptors are read before any other, most recent first,
// and the descriptor numbers of each that held the sockets found last.
constexpr std::size_t kRecentProcesses = 8;
constexpr std::size_t kRecentFds = 256;

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

int ToInt(const char* s) {
  int v = 0;
  std::from_chars(s, s + std::strlen(s), v);
  return v;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The inode of "socket:[N]", 0 for any other link text.
std::uint64_t SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(link.data(), link.data() + link.size(), v);
  return ec == std::errc() && p == link.data() + link.size() ? v : 0;
}

std::uint64_t SocketInodeAt(int dir, const char* name) {
  char buf[64];
  ssize_t n = ::readlinkat(dir, name, buf, sizeof(buf));
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf))) return 0;
  return SocketInode(std::string_view(buf, static_cast<std::size_t>(n)));
}

// ---- socket diagnostics ----

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

void PutAddr(const netip::Addr& a, bool v6, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (!a.IsValid()) return;
  if (v6) {
    auto b = a.As16();  // IPv4 as IPv4-mapped
    std::memcpy(out, b.data(), 16);
  } else {
    auto b = a.Unmap().As4();
    std::memcpy(out, b.data(), 4);
  }
}

netip::Addr GetAddr(const __be32 in[4], std::uint8_t family) {
  if (family == AF_INET) return netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(in), 4);
  return netip::Addr::FromSlice(reinterpret_cast<const std::uint8_t*>(in), 16).Unmap();
}

// One netlink socket per thread, made on first use.
class DiagLink {
 public:
  // Sends `req` and hands each answering message to `take` until the answer
  // ends; the kernel's refusal comes back as its error number.
  // With `nowait`, an answer not there at once gives EAGAIN (the kernel
  // answers a single socket's question while it is sent).
  template <class F>
  int Ask(DiagRequest req, F take, bool nowait = false) {
    if (!fd_.valid()) {
      fd_ = Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!fd_.valid()) return errno;
      // The kernel answers while the request is sent; a bound keeps a lost
      // answer from holding a worker.
      timeval tv{2, 0};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    req.header.nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      int e = errno;
      fd_.Reset();
      return e;
    }
    const bool dump = (req.header.nlmsg_flags & NLM_F_DUMP) != 0;
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), nowait ? MSG_DONTWAIT : 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && nowait) return EAGAIN;  // a later answer is skipped by its number
        int e = errno;
        fd_.Reset();  // an answer may still come: start again on a fresh socket
        return e;
      }
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;  // the late answer of an earlier request
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          return err->error == 0 ? 0 : -err->error;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        if (!dump) return 0;
      }
    }
  }

 private:
  Fd fd_;
  std::uint32_t seq_ = 0;
  alignas(nlmsghdr) std::array<std::uint8_t, 32768> buf_{};
};

DiagLink& ThisThreadLink() {
  thread_local DiagLink link;
  return link;
}

DiagRequest NewRequest(Network network, bool v6, bool dump) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof(r);
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  r.body.sdiag_family = v6 ? AF_INET6 : AF_INET;
  r.body.sdiag_protocol = network == Network::TCP ? IPPROTO_TCP : IPPROTO_UDP;
  r.body.idiag_states = ~0u;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

Error DiagError(int e) { return Errorf("socket diagnostics: {}", std::strerror(e)); }

// Whether the kernel answers diagnostics for `network` at all (its diagnostic
// module may be missing): a dump that fails says so. Asked once, by the first
// look-up that may wait.
enum class Serves { Unknown, Yes, No };
std::array<std::atomic<Serves>, 2> gServes{};

Serves DiagServes(Network network, bool quick) {
  auto& known = gServes[network == Network::TCP ? 0 : 1];
  Serves v = known.load(std::memory_order_acquire);
  if (v != Serves::Unknown || quick) return v;
  int e = ThisThreadLink().Ask(NewRequest(network, false, true), [](const inet_diag_msg&) {});
  v = e == 0 ? Serves::Yes : Serves::No;
  known.store(v, std::memory_order_release);
  return v;
}

// ---- the owners of socket inodes ----

// A process's /proc directory, opened: reads through it stay with that
// process even if its number is reused after it ends.
struct ProcessDir {
  int pid = 0;
  Fd dir;  // /proc/PID
  Fd fds;  // /proc/PID/fd
  // Numbers that held found sockets, with the socket each held; oldest
  // first (under the owners' lock).
  struct RecentFd {
    int fd;
    std::uint64_t inode;
  };
  std::deque<RecentFd> recentFds;
  // Descriptors in its table when last read whole.
  std::atomic<std::size_t> tableSize{0};
};
using ProcessPtr = std::shared_ptr<ProcessDir>;

// Where a socket inode was seen: a descriptor of a process.
struct Seen {
  int pid = 0;
  int fd = -1;
};
using SeenMap = std::unordered_map<std::uint64_t, Seen>;
// Sockets seen outside a walk are kept up to this many; then the map starts
// again from what the next look-ups read.
constexpr std::size_t kSeenMax = 16384;

// Calls `f` with each descriptor number (text) of the table below `dir`
// ("fd" of a /proc/PID directory) until it returns true.
template <class F>
void EachFd(int dir, F f) {
  int fd = ::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d))
    if (AllDigits(e->d_name) && f(e->d_name)) break;
  ::closedir(d);
}

std::vector<int> ListPids(const std::string& proc) {
  std::vector<int> out;
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d))
    if (AllDigits(e->d_name)) out.push_back(ToInt(e->d_name));
  ::closedir(d);
  return out;
}

ProcessPtr OpenProcess(const std::string& proc, int pid) {
  auto p = std::make_shared<ProcessDir>();
  p->pid = pid;
  const std::string base = proc + "/" + std::to_string(pid);
  p->dir = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p->dir.valid()) return nullptr;
  p->fds = Fd(::openat(p->dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p->fds.valid()) return nullptr;
  return p;
}

std::uint64_t InodeOfFd(const ProcessDir& p, int fd) {
  char name[16];
  auto [end, ec] = std::to_chars(name, name + sizeof(name) - 1, fd);
  *end = '\0';
  return SocketInodeAt(p.fds.get(), name);
}

// Reads descriptors of one process, noting every socket met on the way.
class Reader {
 public:
  Reader(const ProcessPtr& p, std::uint64_t want, std::vector<std::pair<std::uint64_t, Seen>>& met)
      : p_(p), want_(want), met_(met) {}
  // The socket descriptor `fd` holds (0: none), noted unless it is the one
  // wanted.
  std::uint64_t Read(int fd) {
    const std::uint64_t ino = InodeOfFd(*p_, fd);
    if (ino != 0 && ino != want_) met_.push_back({ino, Seen{p_->pid, fd}});
    return ino;
  }
  bool Check(int fd) { return Read(fd) == want_; }
  // The number that holds it in the whole table, leaving out `skip`; -1 when
  // none does.
  int Scan(std::vector<int> skip) {
    std::sort(skip.begin(), skip.end());
    int found = -1;
    std::size_t count = 0;
    EachFd(p_->dir.get(), [&](const char* name) {
      ++count;
      const int fd = ToInt(name);
      if (std::binary_search(skip.begin(), skip.end(), fd) || !Check(fd)) return false;
      found = fd;
      return true;
    });
    if (found < 0) p_->tableSize.store(count, std::memory_order_relaxed);
    return found;
  }

 private:
  const ProcessPtr& p_;
  std::uint64_t want_;
  std::vector<std::pair<std::uint64_t, Seen>>& met_;
};

}  // namespace

// ---- SocketOwners ----

struct SocketOwners::State {
  std::mutex mu;
  // Where sockets were seen: by the last walk of every process, and by the
  // reads since.
  SeenMap seen;
  std::size_t walkedCount = 0;  // of them, from the walk
  // The processes that existed at the last walk or were read since.
  std::unordered_set<int> known;
  std::deque<ProcessPtr> recent;  // most recent first
  std::optional<Clock::time_point> lastWalk;
  std::size_t walks = 0;
  std::mutex walkMu;  // one walk at a time
};

SocketOwners::SocketOwners(std::string proc, std::chrono::milliseconds walkGap)
    : proc_(std::move(proc)), walkGap_(walkGap), state_(std::make_unique<State>()) {}
SocketOwners::~SocketOwners() = default;

std::size_t SocketOwners::Walks() const {
  std::lock_guard lock(state_->mu);
  return state_->walks;
}

SocketOwners::Step SocketOwners::Find(std::uint64_t inode, Clock::time_point seenAt, bool quick) {
  State& s = *state_;
  std::vector<std::pair<std::uint64_t, Seen>> met;
  auto remember = [&] {
    if (met.empty()) return;
    std::lock_guard lock(s.mu);
    if (s.seen.size() + met.size() > s.walkedCount + kSeenMax) {
      s.seen.clear();
      s.walkedCount = 0;
    }
    for (auto& [ino, where] : met) s.seen.insert_or_assign(ino, std::move(where));
    met.clear();
  };
  // Done: the process, with the descriptor that holds the socket. The
  // executable is read through the directory of the very process whose
  // descriptor was just read, never another one of the same number.
  auto found = [&](const ProcessPtr& p, int fd) -> Step {
    remember();
    char buf[4096];
    ssize_t n = ::readlinkat(p->dir.get(), "exe", buf, sizeof(buf));
    if (n < 0) return Step{};
    Step out;
    out.pid = p->pid;
    out.path.assign(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (out.path.ends_with(kDeleted)) out.path.resize(out.path.size() - kDeleted.size());
    std::lock_guard lock(s.mu);
    s.seen.erase(inode);
    // `p` goes to the front of the recent processes, taking over what an
    // entry of the same number knew (a fresh `p` is opened for a walk's
    // entry or a new process).
    for (auto it = s.recent.begin(); it != s.recent.end(); ++it) {
      if ((*it)->pid != p->pid) continue;
      if (*it != p) p->recentFds = std::move((*it)->recentFds);
      s.recent.erase(it);
      break;
    }
    std::erase_if(p->recentFds, [&](const ProcessDir::RecentFd& r) { return r.fd == fd; });
    p->recentFds.push_back({fd, inode});
    while (p->recentFds.size() > kRecentFds) p->recentFds.pop_front();
    s.recent.push_front(p);
    while (s.recent.size() > kRecentProcesses) s.recent.pop_back();
    s.known.insert(p->pid);
    return out;
  };
  // Read through the recent process of that number, if it is one and still
  // runs, else through the process's directory opened now.
  auto fromSeen = [&](const Seen& where) -> Step {
    ProcessPtr p;
    {
      std::lock_guard lock(s.mu);
      for (const auto& r : s.recent)
        if (r->pid == where.pid) p = r;
    }
    if (p && InodeOfFd(*p, where.fd) == inode) return found(p, where.fd);
    p = OpenProcess(proc_, where.pid);
    if (!p || InodeOfFd(*p, where.fd) != inode) return Step{};
    return found(p, where.fd);
  };

  // 1. Where it was seen: by the last walk, or when another look-up read
  // its descriptor.
  std::optional<Seen> where;
  std::vector<std::pair<ProcessPtr, std::vector<ProcessDir::RecentFd>>> recent;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.seen.find(inode); it != s.seen.end()) where = it->second;
    for (const auto& p : s.recent)
      recent.emplace_back(p, std::vector<ProcessDir::RecentFd>(p->recentFds.begin(), p->recentFds.end()));
  }
  auto numbers = [](const std::vector<ProcessDir::RecentFd>& fds) {
    std::vector<int> out;
    out.reserve(fds.size());
    for (const auto& r : fds) out.push_back(r.fd);
    return out;
  };
  if (where) {
    if (auto step = fromSeen(*where); step.pid != 0) return step;
  }

  // 2. The descriptor numbers the last connections of recent processes used,
  // the longest unused first. One still holding the socket it held then
  // (a connection still open) goes to the back: the next look-up tries the
  // others first.
  for (const auto& [p, fds] : recent) {
    Reader r(p, inode, met);
    std::vector<ProcessDir::RecentFd> open;
    int hit = -1;
    for (const auto& c : fds) {
      const std::uint64_t ino = r.Read(c.fd);
      if (ino == inode) {
        hit = c.fd;
        break;
      }
      if (ino == c.inode) open.push_back(c);
    }
    if (!open.empty()) {
      std::lock_guard lock(s.mu);
      for (const auto& c : open) {
        auto it = std::find_if(p->recentFds.begin(), p->recentFds.end(),
                               [&](const ProcessDir::RecentFd& e) { return e.fd == c.fd && e.inode == c.inode; });
        if (it == p->recentFds.end()) continue;
        p->recentFds.erase(it);
        p->recentFds.push_back(c);
      }
    }
    if (hit >= 0) return found(p, hit);
  }

  if (quick) {
    remember();
    Step later;
    later.more = true;
    return later;
  }

  // 3. The whole tables of the recent processes that hold fewer descriptors
  // than there are processes: cheaper to read than the list of processes.
  const std::vector<int> pids = ListPids(proc_);
  std::vector<bool> scanned(recent.size(), false);
  for (std::size_t i = 0; i < recent.size(); ++i) {
    const auto& [p, fds] = recent[i];
    if (p->tableSize.load(std::memory_order_relaxed) > pids.size()) continue;
    scanned[i] = true;
    if (int fd = Reader(p, inode, met).Scan(numbers(fds)); fd >= 0) return found(p, fd);
  }

  // 4. Processes that were not there at the last walk, the newest first: a
  // connection from a program not seen before most likely comes from one
  // just started.
  std::vector<int> fresh;
  {
    std::lock_guard lock(s.mu);
    for (int pid : pids)
      if (!s.known.contains(pid)) fresh.push_back(pid);
    // Only the processes there now are worth remembering.
    s.known = std::unordered_set<int>(pids.begin(), pids.end());
  }
  std::sort(fresh.rbegin(), fresh.rend());
  for (int pid : fresh) {
    auto p = OpenProcess(proc_, pid);
    if (!p) continue;
    if (int fd = Reader(p, inode, met).Scan({}); fd >= 0) return found(p, fd);
  }

  // 5. The whole tables of the other recent processes.
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (scanned[i]) continue;
    const auto& [p, fds] = recent[i];
    if (int fd = Reader(p, inode, met).Scan(numbers(fds)); fd >= 0) return found(p, fd);
  }
  remember();

  // 6. A walk of every process: unless one began after the socket was seen
  // (then no process held it: it has closed), and not sooner than `walkGap_`
  // after the last.
  std::lock_guard walkLock(s.walkMu);
  {
    std::lock_guard lock(s.mu);
    if (s.lastWalk && *s.lastWalk >= seenAt) {
      auto it = s.seen.find(inode);
      if (it == s.seen.end()) return Step{};
      where = it->second;
    } else {
      const auto now = Clock::now();
      if (s.lastWalk && now < *s.lastWalk + walkGap_) {
        Step later;
        later.retryAt = *s.lastWalk + walkGap_;
        return later;
      }
      s.lastWalk = now;
      ++s.walks;
      where.reset();
    }
  }
  if (!where) {
    SeenMap all;
    for (int pid : ListPids(proc_)) {
      auto p = OpenProcess(proc_, pid);
      if (!p) continue;
      EachFd(p->dir.get(), [&](const char* name) {
        if (auto ino = SocketInodeAt(p->fds.get(), name)) all.insert_or_assign(ino, Seen{pid, ToInt(name)});
        return false;
      });
      std::lock_guard lock(s.mu);
      s.known.insert(pid);
    }
    std::lock_guard lock(s.mu);
    s.seen = std::move(all);
    s.walkedCount = s.seen.size();
    auto it = s.seen.find(inode);
    if (it == s.seen.end()) return Step{};
    where = it->second;
  }
  return fromSeen(*where);
}

SocketOwners& SocketOwners::Shared() {
  static SocketOwners owners;
  return owners;
}

// ---- the look-up ----

static const Error& ErrLater() {
  static const Error e("the look-up must go on where it may wait");
  return e;
}

Result<std::optional<SocketEntry>> DiagLookup(Network network, const netip::Addr& ip, std::uint16_t port,
                                              const netip::Addr& peer, std::uint16_t peerPort, bool quick) {
  switch (DiagServes(network, quick)) {
    case Serves::Unknown: return Fail(ErrLater());
    case Serves::No: return Fail(Error("socket diagnostics not served"));
    case Serves::Yes: break;
  }
  const netip::Addr local = ip.Unmap();
  const netip::Addr remote = peer.IsValid() ? peer.Unmap() : netip::Addr();
  // A connection between an IPv4 and an IPv6 address is asked for in IPv6
  // form, the IPv4 side mapped.
  const bool v6 = !local.Is4() || (remote.IsValid() && !remote.Is4());
  const bool knownPeer = remote.IsValid() && !remote.IsUnspecified() && peerPort != 0;
  std::optional<SocketEntry> out;
  auto keep = [&](const inet_diag_msg& m) {
    SocketEntry e;
    e.local = GetAddr(m.id.idiag_src, m.idiag_family);
    e.port = ntohs(m.id.idiag_sport);
    e.uid = m.idiag_uid;
    e.inode = m.idiag_inode;
    e.v6 = m.idiag_family == AF_INET6;
    const netip::Addr far = GetAddr(m.id.idiag_dst, m.idiag_family);
    const std::uint16_t farPort = ntohs(m.id.idiag_dport);
    // The kernel falls back to a listener on the port, or a socket of the
    // address family's wildcard; only the asked socket, or for UDP one bound
    // to the wildcard address and not connected elsewhere, is the answer.
    if (e.port != port) return;
    if (network == Network::TCP) {
      if (e.local != local || far != remote || farPort != peerPort) return;
    } else {
      if (e.local != local && !e.local.IsUnspecified()) return;
      if (!far.IsUnspecified() && (far != remote || farPort != peerPort)) return;
    }
    if (e.inode == 0) return;  // closed: the kernel keeps its last states without an owner
    out = e;
  };
  if (network == Network::UDP || knownPeer) {
    DiagRequest req = NewRequest(network, v6, false);
    // For UDP the kernel reads the two ends the other way round.
    auto* mine = network == Network::TCP ? req.body.id.idiag_src : req.body.id.idiag_dst;
    auto* theirs = network == Network::TCP ? req.body.id.idiag_dst : req.body.id.idiag_src;
    PutAddr(local, v6, mine);
    PutAddr(remote, v6, theirs);
    (network == Network::TCP ? req.body.id.idiag_sport : req.body.id.idiag_dport) = htons(port);
    (network == Network::TCP ? req.body.id.idiag_dport : req.body.id.idiag_sport) = htons(peerPort);
    int e = ThisThreadLink().Ask(req, keep, quick);
    if (e == EAGAIN && quick) return Fail(ErrLater());
    if (e != 0 && e != ENOENT) return Fail(DiagError(e));
    if (out || knownPeer) return out;
  }
  if (quick) return Fail(ErrLater());
  // No peer to ask with: every socket of the port's family, matched here as
  // the /proc tables are.
  std::vector<SocketEntry> all;
  for (bool family6 : {false, true}) {
    DiagRequest req = NewRequest(network, family6, true);
    int e = ThisThreadLink().Ask(req, [&](const inet_diag_msg& m) {
      if (ntohs(m.id.idiag_sport) != port) return;
      SocketEntry s;
      s.local = GetAddr(m.id.idiag_src, m.idiag_family);
      s.port = port;
      s.uid = m.idiag_uid;
      s.inode = m.idiag_inode;
      s.v6 = family6;
      all.push_back(s);
    });
    if (e != 0 && !(family6 && e == EAFNOSUPPORT)) return Fail(DiagError(e));
  }
  return FindSocket(all, network, local, port);
}

namespace {

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without socket diagnostics: the kernel's tables in /proc/net.
Result<std::optional<SocketEntry>> ProcNetLookup(Network network, const netip::Addr& ip, std::uint16_t port) {
  const std::string base = network == Network::TCP ? "/proc/net/tcp" : "/proc/net/udp";
  std::vector<SocketEntry> sockets;
  for (bool v6 : {false, true}) {
    auto text = ReadText(v6 ? base + "6" : base);
    if (!text) {
      if (v6) continue;  // no IPv6 on this system
      return Fail(text.error());
    }
    auto part = ParseProcNet(*text, v6);
    sockets.insert(sockets.end(), part.begin(), part.end());
  }
  return FindSocket(sockets, network, ip, port);
}

}  // namespace

Result<LookupStep> FindProcessStep(std::string_view network, const netip::Addr& ip, std::uint16_t port,
                                   const netip::Addr& peer, std::uint16_t peerPort,
                                   std::optional<std::pair<SocketEntry, Clock::time_point>> socket, bool quick) {
  auto net = ParseNetwork(network);
  if (!net) return Fail(net.error());
  LookupStep out;
  if (!socket) {
    auto found = DiagLookup(*net, ip, port, peer, peerPort, quick);
    if (!found && quick) {
      out.more = true;
      return out;
    }
    if (!found) found = ProcNetLookup(*net, ip, port);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrNotFound());
    socket.emplace(**found, Clock::now());
  }
  auto step = SocketOwners::Shared().Find(socket->first.inode, socket->second, quick);
  if (step.retryAt || step.more) {
    out.retryAt = step.retryAt;
    out.more = step.more;
    out.socket = socket;
    return out;
  }
  if (step.pid == 0) return Fail(ErrNotFound());
  out.owner = Owner{socket->first.uid, std::move(step.path)};
  return out;
}

Result<Owner> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port,
                              const netip::Addr& peer, std::uint16_t peerPort) {
  std::optional<std::pair<SocketEntry, Clock::time_point>> socket;
  for (;;) {
    auto step = FindProcessStep(network, ip, port, peer, peerPort, socket, false);
    if (!step) return Fail(step.error());
    if (step->owner) return std::move(*step->owner);
    socket = step->socket;
    std::this_thread::sleep_until(*step->retryAt);
  }
}

}  // namespace zentra::component::process

#endif
