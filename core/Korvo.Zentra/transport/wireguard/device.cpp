/*
 * Runs the WireGuard protocol for a set of peers: packets enter through Send, datagrams through
 * Receive, and both leave through the hooks. The caller passes in the time and has to call Tick
 * when NextTimer falls due. An outgoing packet is routed by allowed prefixes to a peer and sealed
 * under its current session, or staged while a handshake runs. Incoming messages find their
 * handshake or session through index_, which holds raw pointers, so an index has to be dropped
 * before its keypair or peer is freed. With the crypto hook set, sealing and opening go out as
 * jobs, and Finish puts the results back in order.
 */
#include "transport/wireguard/device.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/base64/base64.h"

namespace zentra::transport::wireguard {

namespace netip = common::netip;

// One session with its two keys. The send counter and the replay window stay here rather than with
// the workers, so counters are given out and judged in one place.
struct Device::Keypair {
  Keypair(const SessionKeys& k, TimePoint now, std::uint32_t local, std::uint32_t remote, bool init, std::uint64_t i,
          bool shared)
      : send(k.send), recv(k.recv), created(now), local_index(local), remote_index(remote), initiator(init), id(i) {
    if (!shared) return;
    // A context finds its cached cipher by id alone, so the two directions need different ids:
    // keypair 7 gives 14 for sending and 15 for receiving.
    send_key = std::make_shared<const SessionKey>(k.send, 2 * i);
    recv_key = std::make_shared<const SessionKey>(k.recv, 2 * i + 1);
  }
  AeadKey send;
  AeadKey recv;
  // The same keys for the workers, only while there are workers.
  std::shared_ptr<const SessionKey> send_key, recv_key;
  // The counter of the next message. It is the AEAD nonce, so it only goes up and no value may be
  // used twice under one key.
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  TimePoint created;
  std::uint32_t local_index;
  std::uint32_t remote_index;
  bool initiator;
  std::uint64_t id;  // unique in the device: a job knows its session by it
};

// A peer's transport messages out with the workers, each direction in the
// order the device took them. Outlives its peer while jobs are out.
struct Device::Lanes {
  Device::Peer* peer = nullptr;  // null once the peer is gone
  std::deque<CryptoJobPtr> out, in;
};

// Not copyable, because lanes and index_ hold its address; peers_ keeps it behind a pointer, so it
// stays put while the list grows.
struct Device::Peer {
  Peer() { lanes->peer = this; }
  // Finish may be holding the lanes when a hook removes the peer; the null tells its loops to
  // stop.
  ~Peer() { lanes->peer = nullptr; }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::shared_ptr<Lanes> lanes = std::make_shared<Lanes>();
  PeerKeys keys;
  std::vector<netip::Prefix> allowed;
  Duration persistent_keepalive{0};
  // The handshake we started, while it waits for its response.
  InitiatorState hs;
  // While this is true, hs.local_index is entered in index_ with no keypair. Clearing it goes with
  // dropping that index or giving the entry a keypair.
  bool hs_pending = false;
  std::optional<TimePoint> last_initiation_sent;
  // Start of the whole run of attempts, not of the last one; Tick measures the giving-up time from
  // here.
  TimePoint attempts_started{};
  std::optional<TimePoint> retransmit_at;
  // mac1 of the last handshake message we sent: a cookie reply is bound to it.
  std::optional<Mac> last_mac1;
  std::optional<Mac> cookie;
  TimePoint cookie_at{};
  // The newest initiation timestamp taken from this peer, against replays.
  std::optional<Tai64n> last_timestamp;
  std::optional<TimePoint> last_initiation_taken;
  // current seals what we send, and previous still opens late messages of the session before. next
  // is a session we answered as responder; it is not used for sending until the peer's first
  // message under it arrives.
  std::unique_ptr<Keypair> current, previous, next;
  // Packets waiting for a session, oldest first; an empty one is a keep-alive.
  std::deque<std::vector<std::uint8_t>> staged;
  std::optional<TimePoint> keepalive_at;      // received data, owe the peer a packet
  std::optional<TimePoint> new_handshake_at;  // sent data, heard nothing back
  std::optional<TimePoint> zero_keys_at;
  std::optional<TimePoint> persistent_at;
  PeerStats stats;
};

namespace {

constexpr Duration kInitiationRate = 20ms;  // at most 50 initiations a second taken from one peer
constexpr int kLoadPerSecond = 128;          // handshake messages a second before mac2 is required
constexpr std::size_t kMaxPeers = 4096;
constexpr std::size_t kMaxAllowedPerPeer = 4096;
// Messages of one peer and direction out with the workers; more are dropped,
// as a full socket would drop them.
constexpr std::size_t kMaxInFlight = 4096;

// Starts at the last byte, so p[0] ends up lowest: 01 02 followed by zeros reads as 0x0201, which
// is 513.
std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Takes null as "no session", so a caller can pass an empty slot as it is. A session ends by age
// or by the number of messages, whichever comes first.
bool ValidFor(const Device::Keypair* kp, TimePoint now) {
  return kp != nullptr && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

// The source or destination address of an IP packet, and its true length.
struct IpInfo {
  netip::Addr src, dst;
  std::size_t length = 0;
};
// Gives the length the header states, which may be less than p.size(): a 60-byte packet arrives
// padded to 64, and callers cut it back to 60. A header that claims more bytes than there are, or
// fewer than the header itself needs, is refused.
std::optional<IpInfo> ParseIp(Bytes p) {
  if (p.empty()) return std::nullopt;
  IpInfo info;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    info.length = std::size_t(p[2]) << 8 | p[3];
    info.src = netip::Addr::FromSlice(p.data() + 12, 4);
    info.dst = netip::Addr::FromSlice(p.data() + 16, 4);
  } else if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    // IPv6 states the length of its payload only, so the fixed 40-byte header is added.
    info.length = (std::size_t(p[4]) << 8 | p[5]) + 40;
    info.src = netip::Addr::FromSlice(p.data() + 8, 16);
    info.dst = netip::Addr::FromSlice(p.data() + 24, 16);
  } else {
    return std::nullopt;
  }
  if (info.length > p.size() || info.length < (version == 4 ? 20u : 40u)) return std::nullopt;
  return info;
}

bool AllowedHas(const std::vector<netip::Prefix>& allowed, const netip::Addr& a) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const netip::Prefix& p) { return p.Contains(a); });
}

// The whole text has to be a number that fits T: "12x", "-1" for an unsigned type and 70000 for 16
// bits all fail, as does an empty value.
template <class T>
Result<T> DevNumber(std::string_view key, std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty())
    return Fail(Error("invalid " + std::string(key) + " value"));
  return out;
}

Result<bool> DevBool(std::string_view key, std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return Fail(Error("invalid " + std::string(key) + " value"));
}

}  // namespace

std::string KeyHex(const Key& k) { return HexOf(k); }

// Each pair has to be used up entirely: in "1g" the parser stops after one digit without an error,
// and only the pointer check catches it.
Result<Key> ParseKeyHex(std::string_view s) {
  Key k{};
  if (s.size() != 64) return Fail(Error("key is not 64 hexadecimal digits"));
  for (std::size_t i = 0; i < 32; ++i) {
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, k[i], 16);
    if (ec != std::errc() || p != s.data() + 2 * i + 2) return Fail(Error("key is not 64 hexadecimal digits"));
  }
  return k;
}

std::string ShortKey(const Key& k) {
  const std::string b = common::base64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()),
                                               common::base64::Encoding::Std);
  // 32 bytes make 44 base64 characters, the last one '='. Positions 39 to 42 are therefore the
  // last four that tell keys apart.
  return b.substr(0, 4) + "…" + b.substr(39, 4);
}

Device::Device(DeviceHooks hooks) : hooks_(std::move(hooks)) {
  // These three hooks are called later without a test, so each needs a default. The others, send,
  // log, deliver and crypto, may stay empty and are tested where they are used.
  if (!hooks_.random) hooks_.random = [](MutBytes b) { RandomBytes(b); };
  if (!hooks_.ephemeral) hooks_.ephemeral = [] { return NewPrivateKey(); };
  if (!hooks_.wall_nanos)
    hooks_.wall_nanos = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    };
}

Device::~Device() { Close(); }

// May run twice, as the destructor calls it again. With has_key_ false, Receive and Initiate
// return at once.
void Device::Close() {
  for (auto& p : peers_) ClearKeypairs(*p);
  peers_.clear();
  index_.clear();
  Wipe(me_.priv);
  Wipe(cookie_secret_);
  has_key_ = false;
}

void Device::Log(bool error, const std::string& line) const {
  if (hooks_.log) hooks_.log(error, line);
}

// 0 to 333 ms on top of the retransmission time, so that two ends which started together do not
// keep colliding.
Duration Device::Jitter() {
  std::uint16_t x = 0;
  hooks_.random(MutBytes(reinterpret_cast<std::uint8_t*>(&x), 2));
  return std::chrono::milliseconds(x % 334);
}

// Draws until the index is free among handshakes and sessions alike, since both share index_. It
// reserves nothing: the caller has to enter the index itself.
std::uint32_t Device::NewIndex() {
  for (;;) {
    std::uint32_t idx = 0;
    hooks_.random(MutBytes(reinterpret_cast<std::uint8_t*>(&idx), 4));
    if (!index_.contains(idx)) return idx;
  }
}

void Device::DropIndex(std::uint32_t idx) { index_.erase(idx); }

// Forgets all sessions and the handshake under way, dropping each index before the keypair it
// points to is freed. Staged packets, the cookie and the other timers stay.
void Device::ClearKeypairs(Peer& p) {
  for (auto* kp : {&p.current, &p.previous, &p.next}) {
    if (*kp) DropIndex((*kp)->local_index);
    kp->reset();
  }
  if (p.hs_pending) DropIndex(p.hs.local_index);
  p.hs_pending = false;
  p.hs.Wipe();
  p.retransmit_at.reset();
}

Device::Peer* Device::FindPeer(const Key& pub) {
  for (auto& p : peers_)
    if (p->keys.pub == pub) return p.get();
  return nullptr;
}

// `pub` may refer into the very peer that is removed, as it does when IpcSet calls this, so
// nothing may read it after the erase.
void Device::RemovePeer(const Key& pub) {
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if ((*it)->keys.pub == pub) {
      ClearKeypairs(**it);
      peers_.erase(it);
      return;
    }
  }
}

Device::Peer* Device::Route(const netip::Addr& dst) {
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& p : peers_)
    for (const auto& pre : p->allowed)
      if (pre.Bits() > best_bits && pre.Contains(dst)) {
        best = p.get();
        best_bits = pre.Bits();
      }
  return best;
}

std::optional<PeerStats> Device::Stats(const Key& pub) const {
  for (const auto& p : peers_)
    if (p->keys.pub == pub) return p->stats;
  return std::nullopt;
}

Result<void> Device::SetPrivateKey(const Key& k) {
  // Clamped before the comparison, so setting the same key again in its raw form leaves the
  // sessions alone.
  Key clamped = k;
  Clamp(clamped);
  if (has_key_ && clamped == me_.priv) return {};
  me_ = Identity::From(clamped);
  has_key_ = true;
  // Every DH with a peer changes with our key: sessions start over.
  for (auto& p : peers_) {
    ClearKeypairs(*p);
    p->keys = PeerKeys::From(me_, p->keys.pub, p->keys.psk);
  }
  return {};
}

// Applies each line as it is read, so after an error the lines before it stay in force. Device
// keys have to come first: from the first public_key on, every line belongs to the peer named
// last.
Result<void> Device::IpcSet(std::string_view text, TimePoint now) {
  Peer* peer = nullptr;
  bool peer_new = false;
  // Set when the current peer was removed; `peer` is null then, and the remaining lines of its
  // section are passed over.
  bool skip_peer = false;
  bool in_peers = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Error("configuration line without '='"));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      in_peers = true;
      auto pub = ParseKeyHex(value);
      if (!pub) return Fail(Error::Wrap("invalid public_key: " + pub.error().Text(), pub.error()));
      peer = FindPeer(*pub);
      peer_new = false;
      skip_peer = false;
      if (peer == nullptr) {
        if (peers_.size() >= kMaxPeers) return Fail(Error("too many peers"));
        auto p = std::make_unique<Peer>();
        // Without a private key there is nothing to derive yet; SetPrivateKey fills in the rest
        // later from the public and preshared keys kept here.
        p->keys = has_key_ ? PeerKeys::From(me_, *pub, Key{}) : PeerKeys{};
        p->keys.pub = *pub;
        peer = p.get();
        peers_.push_back(std::move(p));
        peer_new = true;
      }
      continue;
    }
    if (!in_peers) {
      if (key == "private_key") {
        auto k = ParseKeyHex(value);
        if (!k) return Fail(Error::Wrap("invalid private_key: " + k.error().Text(), k.error()));
        if (auto r = SetPrivateKey(*k); !r) return r;
        continue;
      }
      if (key == "listen_port" || key == "fwmark") {
        // Checked so that a bad value fails, then dropped: sending goes through a hook, and no
        // port is opened here.
        if (auto n = DevNumber<std::uint32_t>(key, value); !n) return Fail(n.error());
        continue;
      }
      if (key == "replace_peers") {
        auto b = DevBool(key, value);
        if (!b) return Fail(b.error());
        if (*b) {
          for (auto& p : peers_) ClearKeypairs(*p);
          peers_.clear();
        }
        continue;
      }
      // An empty result means that the key is not one of awg_'s; otherwise it holds whether the
      // value was accepted.
      if (auto r = awg_.Set(key, value)) {
        if (!*r) return *r;
        continue;
      }
      return Fail(Error("unknown device key: " + std::string(key)));
    }
    if (skip_peer) continue;
    if (key == "update_only") {
      auto b = DevBool(key, value);
      if (!b) return Fail(b.error());
      // The public_key line has already added the peer, so it is taken out again here. A peer that
      // existed before is kept.
      if (*b && peer_new) {
        // Only peers that exist are updated.
        RemovePeer(peer->keys.pub);
        peer = nullptr;
        skip_peer = true;
      }
      continue;
    }
    if (key == "remove") {
      auto b = DevBool(key, value);
      if (!b) return Fail(b.error());
      if (*b) {
        RemovePeer(peer->keys.pub);
        peer = nullptr;
        skip_peer = true;
      }
      continue;
    }
    if (key == "preshared_key") {
      auto k = ParseKeyHex(value);
      if (!k) return Fail(Error::Wrap("invalid preshared_key: " + k.error().Text(), k.error()));
      // Counts from the next handshake computation; sessions already made keep their keys.
      peer->keys.psk = *k;
      continue;
    }
    if (key == "endpoint") {
      auto ap = netip::ParseAddrPort(value);
      if (!ap) return Fail(Error::Wrap("invalid endpoint " + std::string(value) + ": " + ap.error().Text(), ap.error()));
      // An IPv4 address written in its IPv6-mapped form is stored as plain IPv4.
      peer->stats.endpoint = netip::AddrPort(ap->Addr().Unmap(), ap->Port());
      continue;
    }
    if (key == "persistent_keepalive_interval") {
      auto n = DevNumber<std::uint16_t>(key, value);
      if (!n) return Fail(n.error());
      peer->persistent_keepalive = std::chrono::seconds(*n);
      // A new interval sends a keep-alive at once, which also starts the handshake.
      peer->persistent_at = *n > 0 ? std::optional(now) : std::nullopt;
      continue;
    }
    if (key == "replace_allowed_ips") {
      auto b = DevBool(key, value);
      if (!b) return Fail(b.error());
      if (*b) peer->allowed.clear();
      continue;
    }
    if (key == "allowed_ip") {
      auto pre = netip::ParsePrefix(value);
      if (!pre) return Fail(Error::Wrap("invalid allowed_ip " + std::string(value) + ": " + pre.error().Text(), pre.error()));
      if (peer->allowed.size() >= kMaxAllowedPerPeer) return Fail(Error("too many allowed_ip lines"));
      peer->allowed.push_back(pre->Masked());
      continue;
    }
    if (key == "protocol_version") {
      if (value != "1") return Fail(Error("invalid protocol_version value"));
      continue;
    }
    return Fail(Error("unknown peer key: " + std::string(key)));
  }
  if (auto r = awg_.Check(); !r) return r;
  return {};
}

// ---- sending

void Device::SendTo(const netip::AddrPort& to, MutBytes msg, std::uint32_t type) {
  if (!hooks_.send) return;
  // With no padding and no header set for this type, the message goes out as it is, without a
  // copy. Types count from 1, hence the index type - 1.
  const bool plain = awg_.Padding(type) == 0 && !awg_.h[type - 1];
  if (plain) {
    hooks_.send(to, msg);
    return;
  }
  const auto wire = AwgEncode(awg_, msg, type, hooks_.random);
  hooks_.send(to, wire);
}

void Device::SendWire(Peer& p, MutBytes msg, std::uint32_t type) {
  if (!p.stats.endpoint) return;
  // Counts the message before AwgEncode, so what the encoding adds does not show in the
  // statistics.
  p.stats.tx_bytes += msg.size();
  SendTo(*p.stats.endpoint, msg, type);
}

// Starts a handshake, or with `retry` repeats the one that got no answer. Without a private key, a
// usable shared secret or an endpoint it does nothing, and packets stay staged.
void Device::Initiate(Peer& p, TimePoint now, bool retry) {
  if (!has_key_ || !p.keys.ss_ok || !p.stats.endpoint) return;
  if (!retry) {
    if (p.last_initiation_sent && now - *p.last_initiation_sent < kRekeyTimeout) return;
    // A new request while a handshake is pending keeps the old start time; otherwise steady
    // traffic would put off giving up for good.
    if (!p.hs_pending) p.attempts_started = now;
  }
  // Each attempt gets a new index, so an answer to an earlier attempt no longer finds its entry.
  if (p.hs_pending) DropIndex(p.hs.local_index);
  const std::uint32_t idx = NewIndex();
  Key eph = hooks_.ephemeral();
  Initiation msg{};
  const bool ok = CreateInitiation(me_, p.keys, idx, eph, Tai64nOf(hooks_.wall_nanos()), msg, p.hs);
  Wipe(eph);
  if (!ok) {
    // The old index is gone and the new one was not entered, so nothing may count as pending.
    p.hs_pending = false;
    return;
  }
  const bool fresh_cookie = p.cookie && now - p.cookie_at < kCookieLifetime;
  SetMacs(msg, p.keys.mac1_key, fresh_cookie ? p.cookie : std::nullopt);
  p.last_mac1 = Mac1Of(msg);
  // The null keypair marks a handshake that waits for its response; OnResponse accepts only such
  // entries.
  index_[idx] = IndexEntry{&p, nullptr};
  p.hs_pending = true;
  p.last_initiation_sent = now;
  p.retransmit_at = now + kRekeyTimeout + Jitter();
  if (p.persistent_keepalive.count() > 0) p.persistent_at = now + p.persistent_keepalive;
  Log(false, "peer(" + ShortKey(p.keys.pub) + ") - Sending handshake initiation");
  if (hooks_.send) {
    // The preamble datagrams go ahead of the initiation and straight to the hook, so they do not
    // count in tx_bytes.
    const std::uint64_t secs = hooks_.wall_nanos() / 1000000000ULL;
    for (const auto& d : AwgPreamble(awg_, hooks_.random, static_cast<std::uint32_t>(idx), secs))
      hooks_.send(*p.stats.endpoint, d);
  }
  SendWire(p, msg, kTypeInitiation);
}

void Device::Send(Bytes packet, TimePoint now) {
  auto info = ParseIp(packet);
  if (!info) return;
  Peer* p = Route(info->dst);
  if (p == nullptr || !p->stats.endpoint) return;
  SendTransport(*p, packet.first(info->length), now);
}

void Device::SendKeepalive(Peer& p, TimePoint now) { SendTransport(p, {}, now); }

void Device::SendTransport(Peer& p, Bytes packet, TimePoint now) {
  Keypair* kp = p.current.get();
  // Without a valid session the packet waits. A full queue loses its oldest packet, and Initiate
  // itself limits how often a handshake starts.
  if (!ValidFor(kp, now)) {
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    Initiate(p, now, false);
    return;
  }
  const bool offload = hooks_.crypto && kp->send_key;
  // Dropped before a counter is taken or a buffer made.
  if (offload && p.lanes->out.size() >= kMaxInFlight) return;
  // Rounds up to a multiple of 16: 61 becomes 64, 64 stays, and a keep-alive stays 0 and consists
  // of header and tag alone.
  const std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
  CryptoJobPtr job;
  std::vector<std::uint8_t>* buf = &buf_;
  if (offload) {
    job = std::make_shared<CryptoJob>();
    buf = &job->msg;
  }
  buf->resize(kTransportHeader + padded + kTagSize);
  std::uint8_t* out = buf->data();
  PutLe32(out, kTypeTransport);
  PutLe32(out + 4, kp->remote_index);
  const std::uint64_t counter = kp->send_counter++;
  PutLe64(out + 8, counter);
  std::memcpy(out + kTransportHeader, packet.data(), packet.size());
  // The padding is zeroed explicitly because buf_ is reused and may still hold bytes of an earlier
  // message.
  std::memset(out + kTransportHeader + packet.size(), 0, padded - packet.size());
  if (offload) {
    job->key = kp->send_key;
    job->counter = counter;
    job->seal = true;
    job->lane = p.lanes;
    // Queued before it is handed over, so the lane keeps counter order however the workers finish.
    p.lanes->out.push_back(job);
    hooks_.crypto(std::move(job));
  } else {
    kp->send.Seal(counter, Bytes(out + kTransportHeader, padded), MutBytes(out + kTransportHeader, padded + kTagSize));
    SendWire(p, MutBytes(buf_), kTypeTransport);
  }
  // Timers: any packet answers what we owed; data wants an answer.
  p.keepalive_at.reset();
  // Set only if not yet running, so the wait counts from the first unanswered data packet and
  // later ones do not push it back.
  if (!packet.empty() && !p.new_handshake_at) p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
  if (p.persistent_keepalive.count() > 0) p.persistent_at = now + p.persistent_keepalive;
  // Only the initiator renews by age, so the two ends do not both start a handshake at the same
  // time; the message count applies to either end.
  if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || kp->send_counter >= kRekeyAfterMessages)
    Initiate(p, now, false);
}

void Device::Flush(Peer& p, TimePoint now) {
  // The queue is moved out first because SendTransport may stage a packet again, which would
  // change the queue under the loop.
  auto staged = std::move(p.staged);
  p.staged.clear();
  for (auto& pkt : staged) SendTransport(p, pkt, now);
}

// ---- receiving

void Device::Receive(MutBytes datagram, const netip::AddrPort& from, TimePoint now) {
  if (!has_key_) return;
  // The handlers read at fixed offsets and check no lengths themselves, so the decoded message has
  // to be whole for its type.
  auto d = AwgDecode(awg_, datagram);
  if (!d) return;
  switch (d->type) {
    case kTypeInitiation:
      OnInitiation(d->msg, from, now);
      break;
    case kTypeResponse:
      OnResponse(d->msg, from, now);
      break;
    case kTypeCookie:
      OnCookie(d->msg, now);
      break;
    case kTypeTransport:
      OnTransport(d->msg, from, now);
      break;
  }
}

// Counts as it answers, so it may be asked once per message only. In each one-second window the
// first 128 pass and the 129th reports load.
bool Device::UnderLoad(TimePoint now) {
  if (forced_load_) return *forced_load_;
  if (now - load_window_ >= 1s) {
    load_window_ = now;
    load_count_ = 0;
  }
  return ++load_count_ > kLoadPerSecond;
}

// The cookie is computed from the sender's address and port under a secret renewed every
// kCookieLifetime. Nothing is stored per sender, and the same sender gets the same cookie until
// the secret changes.
Mac Device::CookieFor(const netip::AddrPort& from, TimePoint now) {
  if (!cookie_secret_set_ || now - cookie_secret_at_ >= kCookieLifetime) {
    RandomBytes(cookie_secret_);
    cookie_secret_at_ = now;
    cookie_secret_set_ = true;
  }
  const std::uint8_t port[2] = {static_cast<std::uint8_t>(from.Port() >> 8), static_cast<std::uint8_t>(from.Port())};
  const auto& a = from.Addr();
  return Blake2sMac(cookie_secret_, {Bytes(a.data(), a.size()), Bytes(port, 2)});
}

// mac1 always; under load also mac2, or a cookie reply instead of an answer.
bool Device::CheckMacsUnderLoad(MutBytes msg, const netip::AddrPort& from, std::uint32_t sender, TimePoint now) {
  // Checked before the load is counted, so messages without a valid mac1 do not add to it.
  if (!CheckMac1(msg, me_.mac1_key)) return false;
  if (!UnderLoad(now)) return true;
  const Mac cookie = CookieFor(from, now);
  if (CheckMac2(msg, cookie)) return true;
  std::array<std::uint8_t, 24> nonce{};
  hooks_.random(nonce);
  // Bound to the sender's index and to the mac1 of its message, so that the sender can match the
  // reply to what it sent.
  auto reply = CreateCookieReply(me_, sender, cookie, Mac1Of(msg), nonce);
  SendTo(from, reply, kTypeCookie);
  return false;
}

void Device::OnInitiation(MutBytes msg, const netip::AddrPort& from, TimePoint now) {
  if (!CheckMacsUnderLoad(msg, from, Le32(msg.data() + 4), now)) return;
  Initiation in{};
  std::memcpy(in.data(), msg.data(), in.size());
  auto ci = ConsumeInitiation(me_, in);
  if (!ci) return;
  Peer* p = FindPeer(ci->peer_pub);
  if (p == nullptr) return;
  // The timestamp is big-endian, so comparing bytes compares times. An equal one is refused too:
  // it is the same initiation again.
  if (p->last_timestamp && std::memcmp(ci->timestamp.data(), p->last_timestamp->data(), 12) <= 0) return;
  if (p->last_initiation_taken && now - *p->last_initiation_taken < kInitiationRate) return;
  const std::uint32_t idx = NewIndex();
  Key eph = hooks_.ephemeral();
  Response resp{};
  auto keys = CreateResponse(p->keys, *ci, idx, eph, resp);
  Wipe(eph);
  if (!keys) return;
  // Recorded only once a response exists, so a failed attempt does not shut out the peer's
  // timestamp.
  p->last_timestamp = ci->timestamp;
  p->last_initiation_taken = now;
  const bool fresh_cookie = p->cookie && now - p->cookie_at < kCookieLifetime;
  SetMacs(resp, p->keys.mac1_key, fresh_cookie ? p->cookie : std::nullopt);
  p->last_mac1 = Mac1Of(resp);
  // An earlier session that the peer did not confirm is replaced, and its index has to go before
  // the keypair does.
  if (p->next) DropIndex(p->next->local_index);
  p->next = std::make_unique<Keypair>(*keys, now, idx, ci->peer_index, false, ++next_keypair_, bool(hooks_.crypto));
  Wipe(keys->send);
  Wipe(keys->recv);
  index_[idx] = IndexEntry{p, p->next.get()};
  p->stats.endpoint = from;
  p->stats.last_handshake = now;
  // Each new session pushes this back, so keys are cleared only after no handshake has succeeded
  // for that long.
  p->zero_keys_at = now + 3 * kRejectAfterTime;
  if (p->persistent_keepalive.count() > 0) p->persistent_at = now + p->persistent_keepalive;
  Log(false, "peer(" + ShortKey(p->keys.pub) + ") - Sending handshake response");
  SendWire(*p, resp, kTypeResponse);
}

void Device::OnResponse(MutBytes msg, const netip::AddrPort& from, TimePoint now) {
  if (!CheckMacsUnderLoad(msg, from, Le32(msg.data() + 4), now)) return;
  const std::uint32_t receiver = Le32(msg.data() + 8);
  auto it = index_.find(receiver);
  // An entry that already has a keypair belongs to a finished handshake, so a repeated response
  // ends here.
  if (it == index_.end() || it->second.keypair != nullptr) return;
  Peer& p = *it->second.peer;
  if (!p.hs_pending || p.hs.local_index != receiver) return;
  Response in{};
  std::memcpy(in.data(), msg.data(), in.size());
  auto keys = ConsumeResponse(me_, p.keys, p.hs, in);
  if (!keys) return;
  // Sessions move down one place: the oldest is dropped and the current one becomes previous.
  // Moving the pointer leaves the keypair at its address, so its entry in index_ still holds.
  if (p.previous) DropIndex(p.previous->local_index);
  p.previous = std::move(p.current);
  p.current = std::make_unique<Keypair>(*keys, now, receiver, Le32(msg.data() + 4), true, ++next_keypair_,
                                         bool(hooks_.crypto));
  Wipe(keys->send);
  Wipe(keys->recv);
  // The index of the handshake becomes the index of the session, since the peer goes on addressing
  // us by it.
  it->second.keypair = p.current.get();
  p.hs_pending = false;
  p.retransmit_at.reset();
  p.stats.endpoint = from;
  p.stats.last_handshake = now;
  p.zero_keys_at = now + 3 * kRejectAfterTime;
  p.new_handshake_at.reset();
  Log(false, "peer(" + ShortKey(p.keys.pub) + ") - Received handshake response");
  // The initiator confirms the session with its first packet.
  if (p.staged.empty()) {
    SendKeepalive(p, now);
  } else {
    Flush(p, now);
  }
}

void Device::OnCookie(MutBytes msg, TimePoint now) {
  // Either kind of entry will do: a cookie can answer our initiation or our response, and only the
  // peer is needed.
  auto it = index_.find(Le32(msg.data() + 4));
  if (it == index_.end()) return;
  Peer& p = *it->second.peer;
  if (!p.last_mac1) return;
  CookieReply in{};
  std::memcpy(in.data(), msg.data(), in.size());
  auto cookie = ConsumeCookieReply(p.keys, in, *p.last_mac1);
  if (!cookie) return;
  // Nothing is sent now; the cookie goes into mac2 of the next handshake message, such as the
  // retransmission.
  p.cookie = *cookie;
  p.cookie_at = now;
  p.last_mac1.reset();  // one cookie per message sent
}

void Device::OnTransport(MutBytes msg, const netip::AddrPort& from, TimePoint now) {
  auto it = index_.find(Le32(msg.data() + 4));
  if (it == index_.end() || it->second.keypair == nullptr) return;
  Peer& p = *it->second.peer;
  Keypair* kp = it->second.keypair;
  const std::uint64_t counter = Le64(msg.data() + 8);
  if (now - kp->created >= kRejectAfterTime || counter >= kRejectAfterMessages) return;
  // Only a first look, which saves opening an old message. The window is marked in Opened after
  // authentication, so a forged counter cannot move it.
  if (!kp->replay.Check(counter)) return;
  if (hooks_.crypto && kp->recv_key) {
    if (p.lanes->in.size() >= kMaxInFlight) return;
    auto job = std::make_shared<CryptoJob>();
    job->key = kp->recv_key;
    job->counter = counter;
    job->seal = false;
    // A copy, because the job is still in use after this call returns, while the datagram is the
    // caller's.
    job->msg.assign(msg.begin(), msg.end());
    job->lane = p.lanes;
    job->from = from;
    job->receiver = kp->local_index;
    // With the index above, this lets Finish find the session again without keeping a pointer that
    // could go stale.
    job->keypair = kp->id;
    p.lanes->in.push_back(job);
    hooks_.crypto(std::move(job));
    return;
  }
  MutBytes body = msg.subspan(kTransportHeader);
  MutBytes plain = body.first(body.size() - kTagSize);
  if (!kp->recv.Open(counter, body, plain)) return;
  Opened(p, kp, counter, plain, msg.size(), from, now);
}

void Device::Opened(Peer& p, Keypair* kp, std::uint64_t counter, MutBytes plain, std::size_t wire_size,
                    const netip::AddrPort& from, TimePoint now) {
  // Decides for good: two copies of one message can both pass Check while out with the workers,
  // and only the first gets through here.
  if (!kp->replay.Accept(counter)) return;
  // Authenticated from here on.
  if (kp == p.next.get()) {
    // The peer's first message under next proves that it has the keys, so that session takes over
    // and staged packets can leave. `kp` stays valid, as only its owner changes.
    if (p.previous) DropIndex(p.previous->local_index);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    Flush(p, now);
  }
  p.stats.endpoint = from;  // roaming: the peer is where its last good packet came from
  p.stats.rx_bytes += wire_size;
  p.new_handshake_at.reset();
  if (p.persistent_keepalive.count() > 0) p.persistent_at = now + p.persistent_keepalive;
  // A last chance to renew on receipt, for an initiator that sends little: with the protocol's
  // 180, 10 and 5 seconds it applies from 165 seconds on.
  if (kp->initiator && !p.hs_pending && now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    Initiate(p, now, false);
  if (plain.empty()) return;  // a keep-alive
  // Anything sent to the peer before then clears this timer, so a keep-alive goes out only when
  // there is no other traffic.
  if (!p.keepalive_at) p.keepalive_at = now + kKeepaliveTimeout;
  auto info = ParseIp(plain);
  // The source has to lie in this peer's own prefixes, or one peer could send in the name of
  // another.
  if (!info || !AllowedHas(p.allowed, info->src)) return;
  if (hooks_.deliver) hooks_.deliver(plain.first(info->length));
}

void Device::Finish(CryptoJobPtr job, TimePoint now) {
  // Fails when the peer is gone, and the job is then dropped.
  auto lanes = std::static_pointer_cast<Lanes>(job->lane.lock());
  job.reset();
  if (!lanes) return;
  // Sealed messages leave in the order they were counted.
  while (lanes->peer && !lanes->out.empty() && lanes->out.front()->done) {
    auto j = std::move(lanes->out.front());
    lanes->out.pop_front();
    if (j->ok) SendWire(*lanes->peer, MutBytes(j->msg), kTypeTransport);
  }
  // Opened ones go on in the order they came, to a session that is still
  // there (the keypair may have gone while its job was out).
  while (lanes->peer && !lanes->in.empty() && lanes->in.front()->done) {
    auto j = std::move(lanes->in.front());
    lanes->in.pop_front();
    if (!j->ok) continue;
    // Looked up afresh for each job, because the one before may have changed the sessions. The id
    // also rules out a new session that drew the same index.
    auto it = index_.find(j->receiver);
    if (it == index_.end() || it->second.keypair == nullptr || it->second.keypair->id != j->keypair ||
        it->second.peer != lanes->peer)
      continue;
    MutBytes body = MutBytes(j->msg).subspan(kTransportHeader);
    Opened(*lanes->peer, it->second.keypair, j->counter, body.first(body.size() - kTagSize), j->msg.size(), j->from,
           now);
  }
}

// ---- timers

void Device::Tick(TimePoint now) {
  // Each timer is reset before its action runs, because the action may set it anew.
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = *peers_[i];
    if (p.retransmit_at && now >= *p.retransmit_at) {
      p.retransmit_at.reset();
      if (p.hs_pending && now - p.attempts_started >= kRekeyAttemptTime) {
        Log(false, "peer(" + ShortKey(p.keys.pub) + ") - Handshake did not complete after 90 seconds, giving up");
        DropIndex(p.hs.local_index);
        p.hs_pending = false;
        p.hs.Wipe();
        // Giving up also drops the packets that waited for this handshake; the next packet sent
        // starts a new run.
        p.staged.clear();
        if (!p.current) p.zero_keys_at = now + 3 * kRejectAfterTime;
      } else if (p.hs_pending) {
        Initiate(p, now, true);
      }
    }
    if (p.keepalive_at && now >= *p.keepalive_at) {
      p.keepalive_at.reset();
      SendKeepalive(p, now);
    }
    if (p.new_handshake_at && now >= *p.new_handshake_at) {
      p.new_handshake_at.reset();
      Log(false, "peer(" + ShortKey(p.keys.pub) + ") - Retrying handshake: no reply for 15 seconds");
      Initiate(p, now, false);
    }
    if (p.zero_keys_at && now >= *p.zero_keys_at) {
      p.zero_keys_at.reset();
      ClearKeypairs(p);
    }
    if (p.persistent_at && now >= *p.persistent_at) {
      p.persistent_at.reset();
      if (p.persistent_keepalive.count() > 0) {
        SendKeepalive(p, now);
        // Sending or starting a handshake sets the timer itself. It is still empty when the
        // keep-alive was only staged and Initiate held back, and without this line the interval
        // would stop.
        if (!p.persistent_at) p.persistent_at = now + p.persistent_keepalive;
      }
    }
  }
}

// The earliest timer of all peers, or TimePoint::max() when none is set. Sending, receiving and
// Tick all move timers, so the caller has to ask again after each of them.
TimePoint Device::NextTimer() const {
  TimePoint next = TimePoint::max();
  auto take = [&](const std::optional<TimePoint>& t) {
    if (t && *t < next) next = *t;
  };
  for (const auto& p : peers_) {
    take(p->retransmit_at);
    take(p->keepalive_at);
    take(p->new_handshake_at);
    take(p->zero_keys_at);
    take(p->persistent_at);
  }
  return next;
}

}  // namespace zentra::transport::wireguard
