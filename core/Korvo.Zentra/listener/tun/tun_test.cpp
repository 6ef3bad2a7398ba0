// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/tun/tun.h"

#include <sys/stat.h>
#if defined(__linux__)
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#endif

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/net/socket/loopback.h"
#include "dns/slots.h"
#include "listener/bridge/bridge.h"
#include "listener/tun/packet.h"
#include "testing/log_capture.h"

namespace zentra::listener::tun {
namespace {

namespace netip = common::netip;

// The result is dereferenced unchecked, so the text must be a valid address with a port.
AddrPort AP(const char* text) { return *netip::ParseAddrPort(text); }

TEST(TunHijack, ShouldHijackDnsTable) {
  struct Case {
    std::vector<const char*> list;
    const char* dst;
    bool hijacked;
  };
  // An empty list still hijacks port 53 on loopback in both families. An unspecified IPv4 entry
  // also covers IPv6 destinations, while a specific entry needs both address and port to match.
  const Case cases[] = {
      {{}, "127.0.0.1:53", true},
      {{}, "127.0.0.1:5353", false},
      {{}, "[::1]:53", true},
      {{"0.0.0.0:53"}, "8.8.8.8:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:53"}, "10.0.0.1:54", false},
      {{"0.0.0.0:5353"}, "10.0.0.1:53", true},  // an unspecified entry hijacks port 53 whatever its own port
      {{"10.0.0.1:5353"}, "10.0.0.1:5353", true},
      {{"10.0.0.1:5353"}, "10.0.0.1:53", false},
      {{"198.18.0.2:53"}, "198.18.0.2:53", true},
      {{"198.18.0.2:53"}, "198.18.0.3:53", false},
  };
  for (const auto& c : cases) {
    std::vector<AddrPort> adds;
    for (const char* e : c.list) adds.push_back(AP(e));
    // The handler gets no bridge, as the decision needs only the list and the destination.
    Handler h(nullptr, adds, false);
    EXPECT_EQ(h.ShouldHijackDns(AP(c.dst)), c.hijacked) << c.dst;
  }
}

TEST(TunHijack, EchoesAnsweredLocally) {
  testing::LogCapture logs;
  const auto src = *netip::ParseAddr("198.18.0.1");
  const auto fake = *netip::ParseAddr("198.18.0.77");
  // Runs the coroutine and hands its result out through `out`. That starts as an error, so a
  // coroutine that never ran cannot pass for an answer.
  auto prepare = [&](Handler& h, netip::Addr dst) {
    Result<std::optional<component::dialer::Control>> out = Fail(Error("not run"));
    common::net::socket::RunTask([&](auto) -> Task<void> { out = co_await h.PrepareConnection("icmp", src, dst); });
    return out;
  };
  // With forwarding off every echo is answered by the stack.
  Handler off(nullptr, {}, true);
  auto r = prepare(off, *netip::ParseAddr("127.0.0.1"));
  ASSERT_TRUE(r);
  // Success with an empty optional means the echo is answered locally; a held `Control` means it
  // is forwarded.
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(logs.Has("[ICMP] icmp 198.18.0.1 --> 127.0.0.1 using fake ping echo"));
  // Otherwise a fake address is answered, a real one forwarded.
  dns::slots::IsFakeIP.Fill([fake](const netip::Addr& a) { return a == fake; });
  // The same loopback address that was answered locally above is forwarded by this handler, so the
  // difference comes from the flag alone.
  Handler on(nullptr, {}, false);
  r = prepare(on, fake);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  r = prepare(on, *netip::ParseAddr("127.0.0.1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->has_value());
  EXPECT_TRUE(logs.Has("[ICMP] icmp 198.18.0.1 --> 127.0.0.1 using DIRECT"));
  // The slot is shared by the whole process, so it is emptied for the tests that follow.
  dns::slots::IsFakeIP.Fill(nullptr);
}

// The scheme has no effect on the result, and a bracketed IPv6 address passes through unchanged.
// The last entry fails because it has no port, and its error must carry the prefix that names the
// setting.
TEST(TunHijack, ParseHijackEntries) {
  EXPECT_EQ(ParseHijack("any:53")->String(), "0.0.0.0:53");
  EXPECT_EQ(ParseHijack("udp://any:53")->String(), "0.0.0.0:53");
  EXPECT_EQ(ParseHijack("tcp://10.0.0.1:53")->String(), "10.0.0.1:53");
  EXPECT_EQ(ParseHijack("[fdfe::2]:53")->String(), "[fdfe::2]:53");
  auto bad = ParseHijack("10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse dns-hijack url error: ")) << bad.error().Text();
}

TEST(TunNames, NextFreeUtunName) {
  // Builds a stand-alone interface lister. The names are captured by value, because the returned
  // function outlives the parameter.
  auto list = [](std::vector<std::string> names) {
    return [names]() -> Result<std::vector<std::string>> { return names; };
  };
  // The gap at 2 is taken instead of the number after the highest.
  EXPECT_EQ(CalculateInterfaceName("", list({"lo", "utun0", "utun1", "utun3"})), "utun2");
  EXPECT_EQ(CalculateInterfaceName("", list({"lo", "eth0"})), "utun0");
  // Order and duplicates do not matter, and "utunx" is ignored because no number follows the
  // prefix: {0, 1} remains, so 2 is free.
  EXPECT_EQ(CalculateInterfaceName("", list({"utun1", "utunx", "utun0", "utun0"})), "utun2");
  // A failing lister gives the bare "utun", without a number.
  EXPECT_EQ(CalculateInterfaceName("", []() -> Result<std::vector<std::string>> { return Fail(Error("no")); }),
            "utun");
}

TEST(TunNames, CheckTunNameWarnsOnOtherForms) {
  testing::LogCapture logs;
  EXPECT_TRUE(CheckTunName("utun7"));
  // A signed number is accepted, since the suffix is read as a signed 16-bit decimal.
  EXPECT_TRUE(CheckTunName("utun-1"));
  // Has to come before the first refused name, whose warning would stay in the capture.
  EXPECT_FALSE(logs.Has("Unsupported"));
  EXPECT_FALSE(CheckTunName("tun0"));
  EXPECT_TRUE(logs.Has("[TUN] Unsupported tunName(tun0) in darwin, force regenerate by ourselves."));
  EXPECT_FALSE(CheckTunName("utun"));
  // 40000 is above 32767, the largest number accepted.
  EXPECT_FALSE(CheckTunName("utun40000"));
}

// A tunnel that is never reached: these tests fail before any traffic.
class NoTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(common::net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  // There is no table to return a reference to, so a call ends the test run instead of going on
  // with an invalid one.
  constant::NatTable& NatTable() override { std::abort(); }
};

// Each case spoils one setting and expects the error of that setting, prefix included. These
// checks run before `New` creates monitors or a device, so the test needs no privileges.
TEST(TunNew, SettingErrorsComeBeforeAnythingOpens) {
  NoTunnel tunnel;
  struct Case {
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*set)(Tun&);
    const char* error;
  };
  const Case cases[] = {
      {[](Tun& t) { t.Options.IncludeUIDRange = std::vector<std::string>{"1000"}; },
       "parse include_uid_range: missing ':' in range: 1000"},
      {[](Tun& t) { t.Options.ExcludeUIDRange = std::vector<std::string>{":5"}; },
       "parse exclude_uid_range: missing range start: :5"},
      {[](Tun& t) { t.Options.ExcludeSrcPortRange = std::vector<std::string>{"1:70000"}; },
       "parse exclude_src_port_range: parse range end: parsing \"70000\": value out of range"},
      {[](Tun& t) { t.Options.ExcludeDstPortRange = std::vector<std::string>{"5:"}; },
       "parse exclude_dst_port_range: missing range end: 5:"},
      {[](Tun& t) { t.Options.DNSHijack = {"10.0.0.1"}; }, "parse dns-hijack url error: "},
  };
  for (const auto& c : cases) {
    Tun t;
    t.Options.Enable = true;
    c.set(t);
    auto l = New(t, tunnel);
    ASSERT_FALSE(l);
    // Only the beginning is compared, because the hijack case lists just the prefix and leaves the
    // parser's own wording open.
    EXPECT_TRUE(l.error().Text().starts_with(c.error)) << l.error().Text();
  }
}

// Takes up the finder slot as another inbound's finder would; what it returns plays no part in the
// test.
class OtherFinder final : public component::dialer::InterfaceFinder {
 public:
  std::string FindInterfaceName(const common::netip::Addr&) override { return "other0"; }
};

// The refusal comes after the monitors have started but before the device is opened, so this path
// also runs the cleanup in `New`.
TEST(TunNew, SecondAutoDetectingInboundIsRefused) {
  NoTunnel tunnel;
  auto other = std::make_shared<OtherFinder>();
  // Fills the slot, so the compare-and-swap from null in `New` must fail.
  component::dialer::OutboundInterfaceFinder.Store(other);
  Tun t;
  t.Options.Enable = true;
  t.Options.AutoRoute = false;
  t.Options.AutoDetectInterface = true;
  auto l = New(t, tunnel);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "not allowed two tun listener using auto-detect-interface");
  // The refused listener closes itself on the way out and must leave the finder it does not own in
  // place.
  EXPECT_EQ(component::dialer::OutboundInterfaceFinder.Load(), other);
  // The slot outlives this test, so it is emptied by hand.
  component::dialer::OutboundInterfaceFinder.Store(nullptr);
}

#if defined(__linux__)
// An adopted descriptor: its device's name is read from it, nothing is
// computed, and the description names the descriptor.
TEST(TunNew, AdoptedDescriptor) {
  // Creating a TUN interface needs privileges, so the test is skipped for ordinary users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a TUN device";
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Zeroed first, so that copying at most IFNAMSIZ - 1 bytes leaves the name terminated.
  ifreq ifr{};
  // IFF_TUN selects IP packets without Ethernet headers, and IFF_NO_PI leaves out the four bytes
  // the kernel would otherwise put before each packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "qfd68", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  auto name = DescriptorInterfaceName(fd);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "qfd68");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe is a valid descriptor but no TUN device, so asking for its name must fail and not
  // return something made up.
  EXPECT_FALSE(DescriptorInterfaceName(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  NoTunnel tunnel;
  Tun t;
  t.Options.Enable = true;
  // With both switches off `New` starts no monitors and the finder slot stays untouched.
  t.Options.AutoRoute = false;
  t.Options.AutoDetectInterface = false;
  t.Options.FileDescriptor = fd;
  auto l = New(t, tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  // `rfind` with position 0 matches only at the start. Nothing precedes "(fd=" because `Device`
  // was left empty and no name is generated for a descriptor; both address lists are empty, and an
  // MTU of 0 becomes 9000.
  EXPECT_EQ((*l)->Address().rfind(fmt::format("(fd={})([],[]), mtu: 9000", fd), 0), 0u) << (*l)->Address();
  EXPECT_TRUE((*l)->Close());
  ::close(fd);
}
#endif

// ---- packets ----

std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  // Built from ints because `std::byte` has no implicit conversion from them; each value must fit
  // in one byte.
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// A TCP SYN from 198.18.0.1:40000 to 10.0.0.2:80 with a valid checksum.
std::vector<std::byte> Syn4() {
  // Twenty bytes of IPv4 header are followed by twenty of TCP. The checksum fields at offsets 10
  // and 36 start as zero, as they must while the sums are taken.
  auto p = Bytes({0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 198, 18, 0, 1, 10, 0, 0, 2,
                  0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0});
  // Writes a 16-bit value in network byte order.
  auto put = [&](std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::byte>(v >> 8);
    p[at + 1] = static_cast<std::byte>(v);
  };
  // The IPv4 checksum covers the header alone.
  put(10, packet::Finish(packet::Sum(std::span(p).first(20))));
  // Pseudo-header: addresses, protocol, TCP length.
  std::uint32_t ps = packet::Sum(std::span(p).subspan(12, 8));
  // The protocol number is 6, and the TCP length is the 20-byte header, as there is no payload.
  ps += 6 + 20;
  // The checksum sits 16 bytes into the TCP header, at 20 + 16 = 36.
  put(36, packet::Finish(packet::Sum(std::span(p).subspan(20), ps)));
  return p;
}

// Sums the data with the stored checksum included, which comes out as 0 when the checksum is
// right. Only IPv4 has a header checksum to test; the transport sum needs the pseudo-header in
// both families.
bool ChecksumsHold(std::span<const std::byte> p, const packet::View& v) {
  if (v.version == 4 && packet::Finish(packet::Sum(p.first(v.l4))) != 0) return false;
  const std::size_t len = v.size - v.l4;
  // The addresses are 8 bytes at offset 12 in IPv4 and 32 bytes at offset 8 in IPv6.
  std::uint32_t ps = v.version == 4 ? packet::Sum(p.subspan(12, 8)) : packet::Sum(p.subspan(8, 32));
  ps += v.proto;
  ps += static_cast<std::uint32_t>(len);
  return packet::Finish(packet::Sum(p.subspan(v.l4, len), ps)) == 0;
}

TEST(TunPacket, RewriteKeepsChecksumsValid) {
  auto p = Syn4();
  auto v = packet::Parse(p);
  ASSERT_TRUE(v);
  // Shows that the packet is valid before the rewrite, so a failure further down can be laid to
  // `Rewrite`.
  ASSERT_TRUE(ChecksumsHold(p, *v));
  EXPECT_EQ(v->sport, 40000);
  EXPECT_EQ(v->tcp_flags, packet::kSyn);
  packet::Rewrite(p, *v, AP("198.18.0.2:1024"), AP("198.18.0.1:43211"));
  // Parsed again, because `v` still holds the addresses and ports from before the rewrite.
  auto again = packet::Parse(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->src.String(), "198.18.0.2");
  EXPECT_EQ(again->dport, 43211);
  EXPECT_TRUE(ChecksumsHold(p, *again));
}

TEST(TunPacket, BuiltUdpIsValidInBothFamilies) {
  const std::string payload = "hello";
  for (auto [src, dst] : {std::pair{"10.0.0.2:53", "198.18.0.1:5000"}, std::pair{"[fd00::2]:53", "[fd00::1]:5000"}}) {
    auto p = packet::BuildUDP(AP(src), AP(dst), std::as_bytes(std::span(payload)));
    auto v = packet::Parse(p);
    ASSERT_TRUE(v) << src;
    EXPECT_EQ(v->proto, packet::kUDP);
    // The space between the payload offset and the packet's end must be exactly the five bytes
    // given.
    EXPECT_EQ(v->size - v->payload, payload.size());
    EXPECT_TRUE(ChecksumsHold(p, *v)) << src;
  }
}

// The headers of gathered replies leave the UDP checksum to the kernel: the
// kernel's sum from the UDP header on gives the checksum of the whole
// datagram, and the seed of a run, moved from the run's length to one
// segment's as the kernel does when it cuts the run, is that segment's own.
TEST(TunPacket, PartialUdpHeadersLeaveTheKernelTheRightSum) {
  // Reads a 16-bit field in network byte order.
  auto check_of = [](std::span<const std::byte> p, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[at]) << 8 | std::to_integer<unsigned>(p[at + 1]));
  };
  for (auto [src, dst] : {std::pair{"10.0.0.2:53", "198.18.0.1:5000"}, std::pair{"[fd00::2]:53", "[fd00::1]:5000"}}) {
    // The odd lengths 1 and 1473 leave a last byte without a partner in the 16-bit sum; 1200 is
    // the even case.
    for (std::size_t len : {std::size_t{1}, std::size_t{1200}, std::size_t{1473}}) {
      std::vector<std::byte> payload(len);
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::byte>(i * 7 + 3);
      // The fully built datagram is the reference for the split form.
      const auto whole = packet::BuildUDP(AP(src), AP(dst), payload);
      std::vector<std::byte> p(packet::kMaxUDPHeaders);
      const std::size_t hl = packet::PutPartialUDPHeaders(p.data(), AP(src), AP(dst), len);
      p.resize(hl);
      p.insert(p.end(), payload.begin(), payload.end());
      ASSERT_EQ(p.size(), whole.size()) << src;
      // The UDP header is the last 8 bytes of the headers: in IPv4 `hl` is 28 and `udp` is 20.
      // Within it the length is at 4 and the checksum at 6.
      const std::size_t udp = hl - 8;
      // Everything before the checksum field must equal the complete datagram; the field itself
      // differs, as it holds only a seed.
      EXPECT_TRUE(std::equal(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(udp + 6), whole.begin())) << src;
      // Includes the seed in the checksum field, which is how the pseudo-header enters the sum.
      std::uint16_t sum = packet::Finish(packet::Sum(std::span(p).subspan(udp)));
      // A UDP checksum of 0 means that none was computed, so a result of 0 is sent as 0xffff.
      if (sum == 0) sum = 0xffff;
      EXPECT_EQ(sum, check_of(whole, udp + 6)) << src << " " << len;

      std::byte run[packet::kMaxUDPHeaders], one[packet::kMaxUDPHeaders];
      // Stands for a run of three segments. With a payload of 1200 its UDP length is 3608, while
      // that of one segment is 1208.
      packet::PutPartialUDPHeaders(run, AP(src), AP(dst), 3 * len);
      packet::PutPartialUDPHeaders(one, AP(src), AP(dst), len);
      const std::span<const std::byte> r(run, hl), o(one, hl);
      // In one's complement arithmetic a value is subtracted by adding its complement, so this
      // takes the run's length out of the seed and puts one segment's in.
      const std::uint32_t moved =
          check_of(r, udp + 6) + static_cast<std::uint16_t>(~check_of(r, udp + 4)) + check_of(o, udp + 4);
      // `Finish` returns the complement of the folded sum, so the segment's seed is complemented
      // for the comparison.
      EXPECT_EQ(packet::Finish(moved), static_cast<std::uint16_t>(~check_of(o, udp + 6))) << src << " " << len;
    }
  }
}

TEST(TunPacket, MalformedAndFragmentsHaveNoView) {
  auto good = Syn4();
  struct Case {
    const char* what;
    void (*spoil)(std::vector<std::byte>&);
  };
  // Each change breaks one rule. 0x44 claims a 16-byte header, below the minimum of 20; a total of
  // 41 exceeds the 40 bytes present; 0xf0 claims a 60-byte TCP header in a 20-byte segment. The
  // checksums are no longer right either, but `Parse` is expected to refuse on structure.
  const Case cases[] = {
      {"short header length", [](std::vector<std::byte>& p) { p[0] = std::byte{0x44}; }},
      {"total beyond read", [](std::vector<std::byte>& p) { p[3] = std::byte{41}; }},
      {"TCP offset beyond packet", [](std::vector<std::byte>& p) { p[32] = std::byte{0xf0}; }},
      {"more fragments", [](std::vector<std::byte>& p) { p[6] = std::byte{0x20}; }},
      {"fragment offset", [](std::vector<std::byte>& p) { p[7] = std::byte{0x01}; }},
      {"truncated", [](std::vector<std::byte>& p) { p.resize(30); }},
      {"version", [](std::vector<std::byte>& p) { p[0] = std::byte{0x55}; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so the changes do not add up.
    auto p = good;
    c.spoil(p);
    EXPECT_FALSE(packet::Parse(p)) << c.what;
  }
  // IPv6 with a fragment header.
  auto v6 = packet::BuildUDP(AP("[fd00::2]:53"), AP("[fd00::1]:5000"), {});
  // Byte 6 of an IPv6 header is the next-header field.
  v6[6] = std::byte{44};
  EXPECT_FALSE(packet::Parse(v6));
}

TEST(TunPacket, EchoReplyInPlace) {
  // 198.18.0.1 -> 198.18.0.9 echo request, id 7 seq 1, 4 bytes of data.
  auto p = Bytes({0x45, 0, 0, 32, 0, 1, 0, 0, 64, 1, 0, 0, 198, 18, 0, 1, 198, 18, 0, 9,
                  8, 0, 0, 0, 0, 7, 0, 1, 'a', 'b', 'c', 'd'});
  // The checksums in this request are zero and so not valid, and it is still parsed. The reply's
  // must nevertheless be right, so they cannot come from adjusting the request's.
  auto v = packet::Parse(p);
  ASSERT_TRUE(v);
  ASSERT_TRUE(packet::IsEchoRequest(p, *v));
  packet::MakeEchoReply(p, *v);
  auto r = packet::Parse(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->src.String(), "198.18.0.9");
  // Byte 20 is the ICMP type, which goes from 8 for a request to 0 for a reply.
  EXPECT_EQ(std::to_integer<int>(p[20]), 0);
  EXPECT_EQ(packet::Finish(packet::Sum(std::span(p).first(20))), 0);
  // ICMP over IPv4 has no pseudo-header, so the message is summed alone.
  EXPECT_EQ(packet::Finish(packet::Sum(std::span(p).subspan(20))), 0);
}

// ---- route commands through a recording script ----

class RecordingScript {
 public:
  // Makes a private directory with an executable script that appends its name and arguments to a
  // file, one line per run. Routing code pointed at `Path` can thus run without touching the
  // system.
  RecordingScript() {
    // `mkdtemp` writes the final name into this buffer, so it must be a modifiable array and not a
    // literal.
    char dir[] = "/tmp/tunrecXXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/tool";
    std::ofstream(path_) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " << dir_ << "/calls\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~RecordingScript() { std::system(("rm -rf " + dir_).c_str()); }
  const std::string& Path() const { return path_; }
  // The calls in the order they were made; empty when the script has not run, since the file does
  // not exist then.
  std::vector<std::string> Calls() const {
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string dir_, path_;
};

// A base that the tests vary. It sets no table or rule numbers, so the 2022 and 9000 in the
// expected commands are not taken from here.
DeviceOptions RouteOptions() {
  DeviceOptions o;
  o.Name = "utun3";
  o.MTU = 9000;
  o.Inet4Address = {*netip::ParsePrefix("198.18.0.1/30")};
  o.Inet6Address = {*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
  o.AutoRoute = true;
  return o;
}

TEST(TunRoutes, LinuxCommands) {
  RecordingScript ip;
  auto routes = NewIpRoutes(std::make_shared<ProcessRunner>(), ip.Path());
  auto o = RouteOptions();
  // An IPv4 exclusion must appear in the IPv4 commands only, as a "throw" route that ends the
  // lookup in this table and lets the next rule decide.
  o.Inet4RouteExcludeAddress = {*netip::ParsePrefix("10.0.0.0/8")};
  o.ExcludeUID = {{1000, 1000}};
  o.StrictRoute = true;
  ASSERT_TRUE(routes->Configure(o));
  ASSERT_TRUE(routes->Install(o));
  // The order is compared too: addresses are set before the link goes up, and a family's table is
  // filled before a rule sends traffic to it. The UID exclusion applies to both families, and
  // strict routing adds the unreachable routes.
  const std::vector<std::string> want{
      "tool link set dev utun3 mtu 9000",
      "tool addr add 198.18.0.1/30 dev utun3",
      "tool -6 addr add fdfe:dcba:9876::1/126 dev utun3 nodad",
      "tool link set dev utun3 up",
      "tool -4 route replace 0.0.0.0/0 dev utun3 table 2022",
      "tool -4 route replace throw 10.0.0.0/8 table 2022",
      "tool -4 route replace unreachable default metric 4278198272 table 2022",
      "tool -4 rule add pref 9000 uidrange 1000-1000 lookup main",
      "tool -4 rule add pref 9000 lookup 2022",
      "tool -6 route replace ::/0 dev utun3 table 2022",
      "tool -6 route replace unreachable default metric 4278198272 table 2022",
      "tool -6 rule add pref 9000 uidrange 1000-1000 lookup main",
      "tool -6 rule add pref 9000 lookup 2022",
  };
  EXPECT_EQ(ip.Calls(), want);
}

TEST(TunRoutes, LinuxIncludeInterfaceAndLoopbackAddresses) {
  RecordingScript ip;
  auto routes = NewIpRoutes(std::make_shared<ProcessRunner>(), ip.Path());
  auto o = RouteOptions();
  // Without an address of a family no commands for that family are expected.
  o.Inet6Address.clear();
  o.IncludeInterface = {"eth1", "eth2"};
  o.IncludeUID = {{1000, 1000}, {2000, 3000}};
  o.Inet4LoopbackAddress = {*netip::ParseAddr("10.7.0.1")};
  // Called without `Configure`, so no link or address commands are recorded.
  ASSERT_TRUE(routes->Install(o));
  // Every UID range is combined with every interface: two of each give four rules. No general rule
  // follows, as that would catch the traffic left out. The loopback address gets a host route to
  // the device.
  const std::vector<std::string> want{
      "tool -4 route replace 0.0.0.0/0 dev utun3 table 2022",
      "tool -4 route replace 10.7.0.1/32 dev utun3 table 2022",
      "tool -4 rule add pref 9000 uidrange 1000-1000 iif eth1 lookup 2022",
      "tool -4 rule add pref 9000 uidrange 1000-1000 iif eth2 lookup 2022",
      "tool -4 rule add pref 9000 uidrange 2000-3000 iif eth1 lookup 2022",
      "tool -4 rule add pref 9000 uidrange 2000-3000 iif eth2 lookup 2022",
  };
  EXPECT_EQ(ip.Calls(), want);
  // A new recorder starts with an empty list, which keeps the IPv4 calls out of the second
  // comparison.
  RecordingScript ip6;
  routes = NewIpRoutes(std::make_shared<ProcessRunner>(), ip6.Path());
  o = RouteOptions();
  o.Inet4Address.clear();
  o.IncludeInterface = {"eth1"};
  o.Inet6LoopbackAddress = {*netip::ParseAddr("fd00::7")};
  ASSERT_TRUE(routes->Install(o));
  const std::vector<std::string> want6{
      "tool -6 route replace ::/0 dev utun3 table 2022",
      "tool -6 route replace fd00::7/128 dev utun3 table 2022",
      "tool -6 rule add pref 9000 iif eth1 lookup 2022",
  };
  EXPECT_EQ(ip6.Calls(), want6);
}

// Two recorders tell the tools apart, since both scripts log themselves as "tool".
TEST(TunRoutes, DarwinCommands) {
  RecordingScript ifconfig;
  RecordingScript route;
  auto routes = NewDarwinRoutes(std::make_shared<ProcessRunner>(), ifconfig.Path(), route.Path());
  auto o = RouteOptions();
  ASSERT_TRUE(routes->Configure(o));
  ASSERT_TRUE(routes->Install(o));
  ASSERT_TRUE(routes->Remove(o));
  EXPECT_EQ(ifconfig.Calls(), (std::vector<std::string>{
                                  "tool utun3 inet 198.18.0.1 198.18.0.1 netmask 255.255.255.252",
                                  "tool utun3 inet6 fdfe:dcba:9876::1 prefixlen 126",
                                  "tool utun3 mtu 9000 up",
                              }));
  // The default route is split into two halves. Both are more specific than the system's own
  // default, so they win without replacing it, and deleting them brings it back into use.
  EXPECT_EQ(route.Calls(), (std::vector<std::string>{
                               "tool -n add -net 0.0.0.0/1 -interface utun3",
                               "tool -n add -net 128.0.0.0/1 -interface utun3",
                               "tool -n add -inet6 -net ::/1 -interface utun3",
                               "tool -n add -inet6 -net 8000::/1 -interface utun3",
                               "tool -n delete -net 0.0.0.0/1 -interface utun3",
                               "tool -n delete -net 128.0.0.0/1 -interface utun3",
                               "tool -n delete -inet6 -net ::/1 -interface utun3",
                               "tool -n delete -inet6 -net 8000::/1 -interface utun3",
                           }));
}

TEST(TunRoutes, FailingCommandNamesItself) {
  ProcessRunner r;
  auto out = r.Run("sh", {"-c", "echo nope >&2; exit 3"});
  ASSERT_FALSE(out);
  // The message joins the command line, the exit status and what was written to stderr, without
  // its final newline.
  EXPECT_EQ(out.error().Text(), "run sh -c echo nope >&2; exit 3: exit status 3: nope");
}

// A tool that never ends is killed at the runner's limit and its run fails
// naming it; one that closes its output but goes on running is killed too.
TEST(TunRoutes, HangingCommandIsKilledAtTheLimit) {
  ProcessRunner r(std::chrono::milliseconds(200));
  // `exec` replaces the shell, so the process that is killed is the sleeping one. The second
  // script closes both outputs first: the runner sees their end while the process lives, and must
  // not wait for the exit without a limit.
  for (const char* script : {"echo started; exec sleep 600", "exec sleep 600 >/dev/null 2>&1"}) {
    SCOPED_TRACE(script);
    auto out = r.Run("sh", {"-c", script});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Text().find("no end within 200 ms, killed"), std::string::npos) << out.error().Text();
  }
  // The same limit does not disturb a command that ends in time, and the output comes back without
  // its final newline.
  auto quick = r.Run("sh", {"-c", "echo fine"});
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(*quick, "fine");
}

// A descriptor of the engine without close-on-exec (as its sockets are)
// does not reach the command, so a port it listens on can be bound again
// while the command runs.
TEST(TunRoutes, CommandsInheritNoDescriptors) {
  // Takes the lowest free number from 100 up, clear of the ones a child normally uses. F_DUPFD
  // leaves close-on-exec off, which is the condition under test.
  const int fd = ::fcntl(0, F_DUPFD, 100);
  ASSERT_GE(fd, 100);
  ProcessRunner r;
  // `ls` replaces nothing here but reads its own descriptor list, which shows what the command
  // inherited.
  auto out = r.Run("sh", {"-c", "ls /proc/self/fd"});
  ::close(fd);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->find(std::to_string(fd) + "\n"), std::string::npos) << *out;
}

}  // namespace
}  // namespace zentra::listener::tun
