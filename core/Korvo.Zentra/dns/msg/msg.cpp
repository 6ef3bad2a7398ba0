/*
 * Converts DNS messages between wire bytes and the Msg structure, and renders them as text. Unpack
 * drives a bounds-checked Reader through header, questions and records, with ReadRData choosing
 * the data form by record type. Packing goes the other way through a Writer, which remembers where
 * names were written so that later ones can point back to them. Names are held in escaped
 * presentation form in between. The response code is split on the wire: its low four bits are in
 * the header and the rest in the OPT record's TTL, so both directions have to treat the two
 * together.
 */
#include "dns/msg/msg.h"

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

namespace zentra::dns::msg {
namespace {

constexpr std::size_t kHeaderSize = 12;
// Counts the length byte of each label and the closing root byte, not the escaped text, which can
// be up to four times as long.
constexpr std::size_t kMaxNameWire = 255;
// The top two bits of a length byte mark a compression pointer, which leaves six bits for the
// length.
constexpr std::size_t kMaxLabel = 63;
// A name of 255 bytes has room for at most 127 labels, so even one with a pointer after each label
// stays within this bound.
constexpr int kMaxPointerHops = 127;
// The least a question (root name, type, class) and a record (root name,
// type, class, TTL, length) take on the wire.
constexpr std::size_t kMinQuestion = 5;
constexpr std::size_t kMinRR = 11;

const Error ErrName{"dns: bad domain name"};
const Error ErrPointer{"dns: bad compression pointer"};
const Error ErrRdata{"dns: bad rdata"};
const Error ErrTooLarge{"dns: message too large"};

// Used in both directions: ReadRData parses these types as a single name, and WriteRData lets only
// these compress a NameData target.
bool IsCompressibleNameType(std::uint16_t t) {
  // RFC 1035 types whose data is one name (NS, MD, MF, CNAME, MB, MG, MR, PTR).
  return t == TypeNS || t == 3 || t == 4 || t == TypeCNAME || t == 7 || t == 8 || t == 9 || t == TypePTR;
}

// Folds ASCII only and ignores the locale; other label bytes must stay as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Escapes what would be ambiguous in text, so that ParseName gets the same byte back. A dot inside
// a label becomes "\." and a space, byte 32, becomes "\032".
void AppendEscaped(std::string& out, std::uint8_t b) {
  switch (b) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
      out += '\\';
      out += static_cast<char>(b);
      return;
    default:
      break;
  }
  if (b < 0x21 || b > 0x7e) {
    out += fmt::format("\\{:03d}", b);
    return;
  }
  out += static_cast<char>(b);
}

// The labels of a name in presentation form, raw bytes each. "." and "" are
// the root.
Result<std::vector<std::string>> ParseName(std::string_view text) {
  std::vector<std::string> labels;
  if (text.empty() || text == ".") return labels;
  std::string cur;
  // Starts at one for the root byte. "example.com" comes to 1 + 8 + 4 = 13, with or without a
  // final dot.
  std::size_t wire = 1;
  // Tells an empty label from a started one, so "a..b" and a leading dot are refused while a
  // single final dot is accepted.
  bool label_open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail(ErrName);
      char n = text[i + 1];
      if (n >= '0' && n <= '9') {
        // Three digits must follow the backslash, so the index of the last one has to lie inside
        // the text.
        if (i + 3 >= text.size()) return Fail(ErrName);
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '9') return Fail(ErrName);
          v = v * 10 + (d - '0');
        }
        if (v > 255) return Fail(ErrName);
        // The decoded byte joins the label as data: "\046" is a dot that does not separate labels.
        cur += static_cast<char>(v);
        i += 3;
      } else {
        cur += n;
        i += 1;
      }
      label_open = true;
    } else if (c == '.') {
      if (!label_open) return Fail(ErrName);
      if (cur.size() > kMaxLabel) return Fail(ErrName);
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
      label_open = false;
    } else {
      cur += c;
      label_open = true;
    }
  }
  // The last label of a name without a final dot is still open here; "a.b" and "a.b." give the
  // same labels.
  if (label_open) {
    if (cur.size() > kMaxLabel) return Fail(ErrName);
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return Fail(ErrName);
  return labels;
}

// ---- Reading.

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> wire) : w_(wire) {}

  std::size_t Pos() const { return pos_; }
  std::size_t Remaining() const { return w_.size() - pos_; }

  Result<std::uint8_t> U8() {
    // A failed read leaves the position where it was, here and in the other fixed-size reads.
    if (Remaining() < 1) return Fail(ErrShortBuffer);
    return w_[pos_++];
  }
  Result<std::uint16_t> U16() {
    if (Remaining() < 2) return Fail(ErrShortBuffer);
    std::uint16_t v = static_cast<std::uint16_t>(w_[pos_] << 8 | w_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> U32() {
    if (Remaining() < 4) return Fail(ErrShortBuffer);
    std::uint32_t v = static_cast<std::uint32_t>(w_[pos_]) << 24 | static_cast<std::uint32_t>(w_[pos_ + 1]) << 16 |
                      static_cast<std::uint32_t>(w_[pos_ + 2]) << 8 | w_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  Result<Bytes> Take(std::size_t n) {
    if (Remaining() < n) return Fail(ErrShortBuffer);
    Bytes b(w_.begin() + static_cast<std::ptrdiff_t>(pos_), w_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return b;
  }

  // A name at the current position, following compression pointers. Every
  // pointer must point before itself, the hops are bounded and so is the
  // name's length, so a hostile message cannot make this loop.
  Result<std::string> Name() {
    std::string out;
    std::size_t p = pos_;
    // Where reading resumes once the name is done. It is fixed at the first pointer, since the
    // bytes after that pointer belong to the record and those after the target do not.
    std::size_t after = 0;
    bool jumped = false;
    int hops = 0;
    std::size_t wire = 1;
    while (true) {
      if (p >= w_.size()) return Fail(ErrShortBuffer);
      const std::uint8_t c = w_[p];
      if ((c & 0xc0) == 0x00) {
        if (c == 0) {
          ++p;
          if (!jumped) after = p;
          break;
        }
        if (p + 1 + c > w_.size()) return Fail(ErrShortBuffer);
        wire += c + 1u;
        // Checked for each label as it comes, so labels reached through pointers count towards the
        // same limit.
        if (wire > kMaxNameWire) return Fail(ErrName);
        for (std::size_t k = 0; k < c; ++k) AppendEscaped(out, w_[p + 1 + k]);
        out += '.';
        p += 1 + c;
      } else if ((c & 0xc0) == 0xc0) {
        if (p + 1 >= w_.size()) return Fail(ErrShortBuffer);
        // The offset is 14 bits wide and counts from the start of the message: bytes c0 0c give
        // 12, the first name after the header.
        const std::size_t target = static_cast<std::size_t>(c & 0x3f) << 8 | w_[p + 1];
        // Compared with the position of this pointer, not with the start of the name, so a chain
        // of pointers has to move backwards at each jump.
        if (target >= p || ++hops > kMaxPointerHops) return Fail(ErrPointer);
        if (!jumped) after = p + 2;
        jumped = true;
        p = target;
      } else {
        // Length bytes starting with bits 01 or 10 are neither a label nor a pointer.
        return Fail(ErrName);
      }
    }
    pos_ = after;
    if (out.empty()) out = ".";
    return out;
  }

  void Seek(std::size_t p) { pos_ = p; }

 private:
  std::span<const std::uint8_t> w_;
  std::size_t pos_ = 0;
};

// Expects `len` bytes to remain, which ReadRR has checked. The reader itself is bounded by the
// message and not by the record, so each case compares its position with `end`.
Result<RData> ReadRData(Reader& r, std::uint16_t type, std::size_t len) {
  const std::size_t end = r.Pos() + len;
  auto raw = [&]() -> Result<RData> {
    auto b = r.Take(len);
    if (!b) return Fail(b.error());
    return RData(RawData{std::move(*b)});
  };
  auto name = [&]() -> Result<std::string> {
    auto n = r.Name();
    if (!n) return n;
    // A name can run past its record into the next one without leaving the message, which the
    // reader alone would accept.
    if (r.Pos() > end) return Fail(ErrRdata);
    return n;
  };
  auto done = [&](RData d) -> Result<RData> {
    // Bytes left over are an error as well: the fields must fill the stated length exactly, or the
    // next record would be read from the wrong place.
    if (r.Pos() != end) return Fail(ErrRdata);
    return d;
  };
  switch (type) {
    case TypeA: {
      // An address of unexpected length is kept as raw bytes instead of failing the message, and
      // WriteRData puts those bytes back unchanged.
      if (len != 4) return raw();
      auto b = r.Take(4);
      if (!b) return Fail(b.error());
      return RData(AData{common::netip::Addr::FromSlice(b->data(), 4)});
    }
    case TypeAAAA: {
      if (len != 16) return raw();
      auto b = r.Take(16);
      if (!b) return Fail(b.error());
      return RData(AAAAData{common::netip::Addr::FromSlice(b->data(), 16)});
    }
    case TypeMX: {
      auto pref = r.U16();
      if (!pref) return Fail(pref.error());
      auto n = name();
      if (!n) return Fail(n.error());
      return done(MXData{*pref, std::move(*n)});
    }
    case TypeSOA: {
      SOAData s;
      auto ns = name();
      if (!ns) return Fail(ns.error());
      auto mbox = name();
      if (!mbox) return Fail(mbox.error());
      s.Ns = std::move(*ns);
      s.Mbox = std::move(*mbox);
      // The five numbers follow the names in this order on the wire, and WriteRData writes them in
      // the same order.
      std::uint32_t* f[] = {&s.Serial, &s.Refresh, &s.Retry, &s.Expire, &s.Minttl};
      for (auto* p : f) {
        if (end - std::min(end, r.Pos()) < 4) return Fail(ErrRdata);
        auto v = r.U32();
        if (!v) return Fail(v.error());
        *p = *v;
      }
      return done(std::move(s));
    }
    case TypeTXT: {
      TXTData t;
      while (r.Pos() < end) {
        auto n = r.U8();
        if (!n) return Fail(n.error());
        // The string must end inside this record, even when the message has more bytes after it.
        if (r.Pos() + *n > end) return Fail(ErrRdata);
        auto b = r.Take(*n);
        if (!b) return Fail(b.error());
        t.Txt.emplace_back(b->begin(), b->end());
      }
      return done(std::move(t));
    }
    case TypeSVCB:
    case TypeHTTPS: {
      SVCBData s;
      // Two bytes of priority and at least the root byte of the target.
      if (len < 3) return Fail(ErrRdata);
      auto pri = r.U16();
      if (!pri) return Fail(pri.error());
      s.Priority = *pri;
      auto t = name();
      if (!t) return Fail(t.error());
      s.Target = std::move(*t);
      while (r.Pos() < end) {
        // The loop condition keeps the position below `end`, so the subtraction cannot wrap. Each
        // parameter needs two bytes of key and two of length.
        if (end - r.Pos() < 4) return Fail(ErrRdata);
        auto key = r.U16();
        auto vlen = r.U16();
        if (!key || !vlen) return Fail(ErrRdata);
        if (end - r.Pos() < *vlen) return Fail(ErrRdata);
        auto v = r.Take(*vlen);
        if (!v) return Fail(v.error());
        s.Params.push_back({*key, std::move(*v)});
      }
      return done(std::move(s));
    }
    case TypeOPT: {
      OPTData o;
      while (r.Pos() < end) {
        if (end - r.Pos() < 4) return Fail(ErrRdata);
        auto code = r.U16();
        auto olen = r.U16();
        if (!code || !olen) return Fail(ErrRdata);
        if (end - r.Pos() < *olen) return Fail(ErrRdata);
        auto v = r.Take(*olen);
        if (!v) return Fail(v.error());
        o.Options.push_back({*code, std::move(*v)});
      }
      return done(std::move(o));
    }
    default:
      break;
  }
  if (IsCompressibleNameType(type)) {
    auto n = name();
    if (!n) return Fail(n.error());
    return done(NameData{std::move(*n)});
  }
  // A type without a case, SRV among them, keeps its data as the bytes that arrived.
  return raw();
}

Result<RR> ReadRR(Reader& r) {
  RR rr;
  auto name = r.Name();
  if (!name) return Fail(name.error());
  rr.Name = std::move(*name);
  auto type = r.U16();
  auto cls = r.U16();
  auto ttl = r.U32();
  auto len = r.U16();
  // The four results are checked together: if one read ran short, the whole record is refused,
  // whatever the later reads gave.
  if (!type || !cls || !ttl || !len) return Fail(ErrShortBuffer);
  if (r.Remaining() < *len) return Fail(ErrShortBuffer);
  rr.Type = *type;
  rr.Class = *cls;
  rr.Ttl = *ttl;
  auto data = ReadRData(r, rr.Type, *len);
  if (!data) return Fail(data.error());
  rr.Data = std::move(*data);
  return rr;
}

// ---- Writing.

class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) { buf_.reserve(512); }

  Bytes& Buf() { return buf_; }
  std::size_t Size() const { return buf_.size(); }

  void U8(std::uint8_t v) { buf_.push_back(v); }
  void U16(std::uint16_t v) {
    buf_.push_back(static_cast<std::uint8_t>(v >> 8));
    buf_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Put(const std::uint8_t* p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }
  void Put(std::string_view s) { Put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  // Overwrites two bytes that must already be there; WriteRR uses it to fill in a length known
  // only afterwards.
  void PatchU16(std::size_t at, std::uint16_t v) {
    buf_[at] = static_cast<std::uint8_t>(v >> 8);
    buf_[at + 1] = static_cast<std::uint8_t>(v);
  }

  Result<void> Name(std::string_view text, bool may_compress) {
    auto labels = ParseName(text);
    if (!labels) return Fail(labels.error());
    const bool use = compress_ && may_compress;
    for (std::size_t i = 0; i < labels->size(); ++i) {
      std::string key;
      // Keys are kept even where this name may not be compressed, because later names may still
      // point into it.
      if (compress_) {
        for (std::size_t k = i; k < labels->size(); ++k) {
          // The length in front of each label keeps one label containing a dot apart from two
          // labels. Letters are lowered so that names differing only in case share a target, and a
          // compressed name then takes the case of the earlier one.
          key += static_cast<char>((*labels)[k].size());
          for (char c : (*labels)[k]) key += Lower(c);
        }
        if (use) {
          if (auto it = seen_.find(key); it != seen_.end()) {
            U16(static_cast<std::uint16_t>(0xc000 | it->second));
            // A pointer ends the name, so no root byte follows it.
            return {};
          }
        }
        // A pointer holds 14 bits, so names starting further in are not remembered as targets.
        // Only a key that is new here goes into `added_`, which lets Rollback remove just those.
        if (buf_.size() < 0x3fff && seen_.try_emplace(key, static_cast<std::uint16_t>(buf_.size())).second)
          added_.push_back(std::move(key));
      }
      U8(static_cast<std::uint8_t>((*labels)[i].size()));
      Put((*labels)[i]);
    }
    U8(0);
    return {};
  }

  // Forgets what was written from `size` on, compression targets included.
  void Rollback(std::size_t size, std::size_t added) {
    buf_.resize(size);
    // Keys left behind would send later names to bytes that are gone or have been overwritten by
    // another record. `added` must be the value Added gave when `size` was taken.
    while (added_.size() > added) {
      seen_.erase(added_.back());
      added_.pop_back();
    }
  }
  std::size_t Added() const { return added_.size(); }

 private:
  bool compress_;
  Bytes buf_;
  std::unordered_map<std::string, std::uint16_t> seen_;
  std::vector<std::string> added_;
};

// The form of the data decides the layout, not `rr.Type`; the type only settles whether names
// inside may be compressed.
Result<void> WriteRData(Writer& w, const RR& rr) {
  struct Visit {
    Writer& w;
    const RR& rr;
    Result<void> operator()(const RawData& d) {
      w.Put(d.Data.data(), d.Data.size());
      return {};
    }
    Result<void> operator()(const AData& d) {
      // An IPv4 address in its IPv6-mapped form is accepted and written as four bytes.
      auto a = d.A.Unmap();
      if (!a.Is4()) return Fail(ErrRdata);
      w.Put(a.data(), 4);
      return {};
    }
    Result<void> operator()(const AAAAData& d) {
      if (!d.AAAA.IsValid()) return Fail(ErrRdata);
      auto b = d.AAAA.As16();
      w.Put(b.data(), 16);
      return {};
    }
    Result<void> operator()(const NameData& d) { return w.Name(d.Target, IsCompressibleNameType(rr.Type)); }
    Result<void> operator()(const MXData& d) {
      w.U16(d.Preference);
      return w.Name(d.Mx, rr.Type == TypeMX);
    }
    Result<void> operator()(const SOAData& d) {
      const bool c = rr.Type == TypeSOA;
      if (auto ok = w.Name(d.Ns, c); !ok) return ok;
      if (auto ok = w.Name(d.Mbox, c); !ok) return ok;
      for (auto v : {d.Serial, d.Refresh, d.Retry, d.Expire, d.Minttl}) w.U32(v);
      return {};
    }
    Result<void> operator()(const TXTData& d) {
      for (const auto& s : d.Txt) {
        // The length prefix is a single byte, so a longer text has to be split by the caller.
        if (s.size() > 255) return Fail(ErrRdata);
        w.U8(static_cast<std::uint8_t>(s.size()));
        w.Put(s);
      }
      return {};
    }
    Result<void> operator()(const SVCBData& d) {
      w.U16(d.Priority);
      // The target is written in full, since SVCB and HTTPS records do not allow compression
      // there.
      if (auto ok = w.Name(d.Target, false); !ok) return ok;
      for (const auto& p : d.Params) {
        if (p.Value.size() > 0xffff) return Fail(ErrRdata);
        w.U16(p.Key);
        w.U16(static_cast<std::uint16_t>(p.Value.size()));
        w.Put(p.Value.data(), p.Value.size());
      }
      return {};
    }
    Result<void> operator()(const OPTData& d) {
      for (const auto& o : d.Options) {
        if (o.Data.size() > 0xffff) return Fail(ErrRdata);
        w.U16(o.Code);
        w.U16(static_cast<std::uint16_t>(o.Data.size()));
        w.Put(o.Data.data(), o.Data.size());
      }
      return {};
    }
  };
  return std::visit(Visit{w, rr}, rr.Data);
}

Result<void> WriteRR(Writer& w, const RR& rr, std::uint16_t rcode) {
  if (auto ok = w.Name(rr.Name, true); !ok) return ok;
  w.U16(rr.Type);
  w.U16(rr.Class);
  std::uint32_t ttl = rr.Ttl;
  // Moves the upper bits of the response code into the top byte of the TTL and keeps the lower 24
  // bits. A code of 16 puts 1 there, while the header carries 0.
  if (rr.Type == TypeOPT) ttl = (ttl & 0x00ffffffu) | (static_cast<std::uint32_t>(rcode >> 4) << 24);
  w.U32(ttl);
  const std::size_t len_at = w.Size();
  // Holds the place of the data length, which is unknown until names have been compressed. For an
  // A record the size then grows by 2 + 4, and taking off the two length bytes leaves 4.
  w.U16(0);
  if (auto ok = WriteRData(w, rr); !ok) return ok;
  const std::size_t len = w.Size() - len_at - 2;
  if (len > 0xffff) return Fail(ErrRdata);
  w.PatchU16(len_at, static_cast<std::uint16_t>(len));
  return {};
}

// The counts come from the caller and not from the message, because truncation can leave fewer
// records than the message has.
void WriteHeader(Writer& w, const Header& h, std::size_t qd, std::size_t an, std::size_t ns, std::size_t ar) {
  w.U16(h.Id);
  std::uint16_t flags = 0;
  if (h.Response) flags |= 1u << 15;
  flags |= static_cast<std::uint16_t>((h.Opcode & 0xf) << 11);
  if (h.Authoritative) flags |= 1u << 10;
  if (h.Truncated) flags |= 1u << 9;
  if (h.RecursionDesired) flags |= 1u << 8;
  if (h.RecursionAvailable) flags |= 1u << 7;
  if (h.Zero) flags |= 1u << 6;
  if (h.AuthenticatedData) flags |= 1u << 5;
  if (h.CheckingDisabled) flags |= 1u << 4;
  // Only the low four bits fit; a larger code needs an OPT record to arrive whole.
  flags |= h.Rcode & 0xf;
  w.U16(flags);
  w.U16(static_cast<std::uint16_t>(qd));
  w.U16(static_cast<std::uint16_t>(an));
  w.U16(static_cast<std::uint16_t>(ns));
  w.U16(static_cast<std::uint16_t>(ar));
}

// A `limit` of 0 means no truncation: the message is packed whole or fails. Otherwise records that
// do not fit are left out.
Result<Bytes> PackWith(const Msg& m, std::size_t limit) {
  // Each count takes 16 bits in the header, and a larger one would be cut silently by the cast.
  if (m.Question.size() > 0xffff || m.Answer.size() > 0xffff || m.Ns.size() > 0xffff || m.Extra.size() > 0xffff)
    return Fail(ErrTooLarge);
  Writer w(m.Compress);
  WriteHeader(w, m.Hdr, m.Question.size(), m.Answer.size(), m.Ns.size(), m.Extra.size());
  for (const auto& q : m.Question) {
    if (auto ok = w.Name(q.Name, true); !ok) return Fail(ok.error());
    w.U16(q.Qtype);
    w.U16(q.Qclass);
  }
  if (limit == 0) {
    for (const auto* sec : {&m.Answer, &m.Ns, &m.Extra})
      for (const auto& rr : *sec)
        if (auto ok = WriteRR(w, rr, m.Hdr.Rcode); !ok) return Fail(ok.error());
    if (w.Size() > kMaxMsgSize) return Fail(ErrTooLarge);
    return std::move(w.Buf());
  }

  // Truncating: records go in while they fit; the OPT record's room is kept
  // first so that the answer still carries its EDNS0 settings.
  const RR* opt = m.IsEdns0();
  std::size_t opt_room = 0;
  if (opt != nullptr) {
    // A trial write measures the OPT record without touching the real buffer or its compression
    // targets.
    Writer probe(false);
    if (auto ok = WriteRR(probe, *opt, m.Hdr.Rcode); !ok) return Fail(ok.error());
    opt_room = probe.Size();
  }
  std::size_t counts[3] = {0, 0, 0};
  bool dropped = false;
  const std::vector<RR>* secs[3] = {&m.Answer, &m.Ns, &m.Extra};
  for (int s = 0; s < 3 && !dropped; ++s) {
    for (const auto& rr : *secs[s]) {
      // Passed over here and written after the loop, into the room kept for it.
      if (&rr == opt) continue;
      const std::size_t size = w.Size();
      const std::size_t added = w.Added();
      if (auto ok = WriteRR(w, rr, m.Hdr.Rcode); !ok) return Fail(ok.error());
      // The record is written first and measured afterwards, as compression makes its size hard to
      // foresee. With a limit of 512 and 11 bytes kept, a total of 501 stays and 502 is taken
      // back.
      if (w.Size() + opt_room > limit) {
        w.Rollback(size, added);
        // Ends the later sections too. A smaller record further on is not tried, so what remains
        // is an unbroken run from the start.
        dropped = true;
        break;
      }
      ++counts[s];
    }
  }
  if (opt != nullptr && w.Size() + opt_room <= limit) {
    if (auto ok = WriteRR(w, *opt, m.Hdr.Rcode); !ok) return Fail(ok.error());
    ++counts[2];
  }
  // A question that alone is too large is still sent; the reader sees TC.
  Header h = m.Hdr;
  if (dropped) h.Truncated = true;
  // The first header was written with the full counts. This one has the same 12 bytes in size, so
  // copying it over the front moves nothing and compression offsets stay right.
  Writer head(false);
  WriteHeader(head, h, m.Question.size(), counts[0], counts[1], counts[2]);
  std::copy(head.Buf().begin(), head.Buf().end(), w.Buf().begin());
  if (w.Size() > kMaxMsgSize) return Fail(ErrTooLarge);
  return std::move(w.Buf());
}

std::mt19937& Rng() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// Gives one line of tab-separated fields for reading. SVCB values and OPT options appear only as
// sizes or counts, so the text cannot be turned back into the record.
std::string RRString(const RR& rr) {
  std::string out = fmt::format("{}\t{}\t{}\t{}\t", rr.Name, rr.Ttl, ClassToString(rr.Class), TypeToString(rr.Type));
  struct Visit {
    std::string& out;
    void operator()(const RawData& d) {
      // The generic notation for unknown data: the bytes 0a ff print as "\# 2 0aff".
      out += fmt::format("\\# {} ", d.Data.size());
      for (auto b : d.Data) out += fmt::format("{:02x}", b);
    }
    void operator()(const AData& d) { out += d.A.String(); }
    void operator()(const AAAAData& d) { out += d.AAAA.String(); }
    void operator()(const NameData& d) { out += d.Target; }
    void operator()(const MXData& d) { out += fmt::format("{} {}", d.Preference, d.Mx); }
    void operator()(const SOAData& d) {
      out += fmt::format("{} {} {} {} {} {} {}", d.Ns, d.Mbox, d.Serial, d.Refresh, d.Retry, d.Expire, d.Minttl);
    }
    void operator()(const TXTData& d) {
      for (std::size_t i = 0; i < d.Txt.size(); ++i) out += fmt::format("{}\"{}\"", i ? " " : "", d.Txt[i]);
    }
    void operator()(const SVCBData& d) {
      out += fmt::format("{} {}", d.Priority, d.Target);
      for (const auto& p : d.Params) out += fmt::format(" key{}=<{} bytes>", p.Key, p.Value.size());
    }
    void operator()(const OPTData& d) { out += fmt::format("<{} options>", d.Options.size()); }
  };
  std::visit(Visit{out}, rr.Data);
  return out;
}

}  // namespace

std::string TypeToString(std::uint16_t type) {
  static const std::map<std::uint16_t, std::string_view> kNames{
      {TypeNone, "None"}, {TypeA, "A"},       {TypeNS, "NS"},      {TypeCNAME, "CNAME"}, {TypeSOA, "SOA"},
      {TypePTR, "PTR"},   {TypeMX, "MX"},     {TypeTXT, "TXT"},    {TypeAAAA, "AAAA"},   {TypeSRV, "SRV"},
      {TypeOPT, "OPT"},   {TypeSVCB, "SVCB"}, {TypeHTTPS, "HTTPS"}, {TypeANY, "ANY"},   {43, "DS"},
      {46, "RRSIG"},      {47, "NSEC"},       {48, "DNSKEY"},      {99, "SPF"},          {257, "CAA"}};
  if (auto it = kNames.find(type); it != kNames.end()) return std::string(it->second);
  // Types without a name keep their number, so 300 prints as "TYPE300".
  return fmt::format("TYPE{}", type);
}

std::string ClassToString(std::uint16_t cls) {
  switch (cls) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return fmt::format("CLASS{}", cls);
  }
}

std::string RcodeToString(std::uint16_t rcode) {
  static const std::string_view kNames[] = {"NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                            "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  // The table is indexed by the code itself, so its order matters and the bound check has to come
  // first.
  if (rcode < std::size(kNames)) return std::string(kNames[rcode]);
  if (rcode == 16) return "BADSIG";
  return std::to_string(rcode);
}

std::string Question::String() const {
  return fmt::format(";{}\t{}\t{}", Name, ClassToString(Qclass), TypeToString(Qtype));
}

// Replaces all questions with this one under a new id. The other sections and flags are left as
// they were, so a reused message keeps its old records.
Msg& Msg::SetQuestion(std::string_view name, std::uint16_t type) {
  Hdr.Id = Id();
  Hdr.RecursionDesired = true;
  Question.assign(1, msg::Question{Fqdn(name), type, ClassINET});
  return *this;
}

// Turns this message into a reply header for `request`. Only the first question is copied, and
// records already in the answer sections stay.
Msg& Msg::SetReply(const Msg& request) {
  Hdr.Id = request.Hdr.Id;
  Hdr.Response = true;
  Hdr.Opcode = request.Hdr.Opcode;
  // For other opcodes the two flags keep whatever value this message had.
  if (Hdr.Opcode == OpcodeQuery) {
    Hdr.RecursionDesired = request.Hdr.RecursionDesired;
    Hdr.CheckingDisabled = request.Hdr.CheckingDisabled;
  }
  Hdr.Rcode = RcodeSuccess;
  Question.clear();
  if (!request.Question.empty()) Question.push_back(request.Question.front());
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, std::uint16_t rcode) {
  // Has to run first, because SetReply resets the code to success.
  SetReply(request);
  Hdr.Rcode = rcode;
  return *this;
}

// Finds the first OPT record. The pointer leads into `Extra`, so adding or removing records there
// can invalidate it.
RR* Msg::IsEdns0() {
  for (auto& rr : Extra)
    if (rr.Type == TypeOPT) return &rr;
  return nullptr;
}

const RR* Msg::IsEdns0() const {
  for (const auto& rr : Extra)
    if (rr.Type == TypeOPT) return &rr;
  return nullptr;
}

std::string Msg::String() const {
  std::string out = fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:", Hdr.Opcode, RcodeToString(Hdr.Rcode),
                                Hdr.Id);
  const std::pair<bool, std::string_view> flags[] = {
      {Hdr.Response, " qr"},          {Hdr.Authoritative, " aa"},     {Hdr.Truncated, " tc"},
      {Hdr.RecursionDesired, " rd"},  {Hdr.RecursionAvailable, " ra"}, {Hdr.AuthenticatedData, " ad"},
      {Hdr.CheckingDisabled, " cd"}};
  for (const auto& [on, text] : flags)
    if (on) out += text;
  out += "\n";
  for (const auto& q : Question) out += q.String() + "\n";
  for (const auto* sec : {&Answer, &Ns, &Extra})
    for (const auto& rr : *sec) out += RRString(rr) + "\n";
  return out;
}

std::uint16_t Id() { return static_cast<std::uint16_t>(Rng()()); }

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A final dot after an odd number of backslashes is part of a label.
  std::size_t slashes = 0;
  // Counts the backslashes just before the final dot. In "a\." there is one, so the dot is escaped
  // and belongs to the label; in "a\\." there are two, a literal backslash, and the dot ends the
  // name.
  for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  // An empty name becomes ".", the root.
  return std::string(name) + ".";
}

std::string_view TrimDot(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The root name "." comes out empty.
  return name;
}

Result<Bytes> Pack(const Msg& m) { return PackWith(m, 0); }

Result<Bytes> PackTruncated(const Msg& m, std::size_t limit) {
  if (limit == 0) return PackWith(m, 0);
  return PackWith(m, limit);
}

// Bytes after the last counted record are ignored. Names come out in escaped form with a final
// dot.
Result<Msg> Unpack(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Fail(ErrShortBuffer);
  Reader r(wire);
  Msg m;
  auto id = r.U16();
  auto flags = r.U16();
  auto qd = r.U16();
  auto an = r.U16();
  auto ns = r.U16();
  auto ar = r.U16();
  // The size check above covers all six header fields, so their results can be read without
  // testing each.
  const std::uint16_t f = *flags;
  m.Hdr.Id = *id;
  m.Hdr.Response = (f >> 15) & 1;
  m.Hdr.Opcode = static_cast<std::uint8_t>((f >> 11) & 0xf);
  m.Hdr.Authoritative = (f >> 10) & 1;
  m.Hdr.Truncated = (f >> 9) & 1;
  m.Hdr.RecursionDesired = (f >> 8) & 1;
  m.Hdr.RecursionAvailable = (f >> 7) & 1;
  m.Hdr.Zero = (f >> 6) & 1;
  m.Hdr.AuthenticatedData = (f >> 5) & 1;
  m.Hdr.CheckingDisabled = (f >> 4) & 1;
  m.Hdr.Rcode = f & 0xf;

  // No count is trusted: room is reserved only for what the remaining bytes
  // can hold.
  if (static_cast<std::size_t>(*qd) * kMinQuestion > r.Remaining()) return Fail(ErrShortBuffer);
  m.Question.reserve(*qd);
  for (std::uint16_t i = 0; i < *qd; ++i) {
    Question q;
    auto name = r.Name();
    if (!name) return Fail(name.error());
    auto t = r.U16();
    auto c = r.U16();
    if (!t || !c) return Fail(ErrShortBuffer);
    q.Name = std::move(*name);
    q.Qtype = *t;
    q.Qclass = *c;
    m.Question.push_back(std::move(q));
  }
  std::vector<RR>* secs[3] = {&m.Answer, &m.Ns, &m.Extra};
  const std::uint16_t counts[3] = {*an, *ns, *ar};
  for (int s = 0; s < 3; ++s) {
    // With 22 bytes left, room is made for at most two records even when the header claims 65535;
    // the loop below still fails once the bytes run out.
    secs[s]->reserve(std::min<std::size_t>(counts[s], r.Remaining() / kMinRR));
    for (std::uint16_t i = 0; i < counts[s]; ++i) {
      auto rr = ReadRR(r);
      if (!rr) {
        // A truncated answer may end in the middle of its records; what was
        // read stands.
        if (m.Hdr.Truncated) return m;
        return Fail(rr.error());
      }
      secs[s]->push_back(std::move(*rr));
    }
  }
  // The upper eight bits of the code are in the OPT record's TTL: a top byte of 1 with a header
  // code of 0 gives 16.
  if (const RR* opt = m.IsEdns0()) m.Hdr.Rcode |= static_cast<std::uint16_t>((opt->Ttl >> 24) << 4);
  return m;
}

// Writes family, the two prefix lengths, then only as many address bytes as the source prefix
// covers. An unknown family has width 0 and yields just the four leading bytes; an address that
// does not fit the family is sent as zeros.
Bytes EncodeSubnet(const Subnet& s) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(s.Family >> 8));
  out.push_back(static_cast<std::uint8_t>(s.Family));
  out.push_back(s.SourceNetmask);
  out.push_back(s.SourceScope);
  const std::size_t width = s.Family == 1 ? 4 : s.Family == 2 ? 16 : 0;
  const std::size_t bits = std::min<std::size_t>(s.SourceNetmask, width * 8);
  // Rounds up to whole bytes: a prefix of 20 bits takes 3, one of 24 also 3, and one of 0 none.
  const std::size_t need = (bits + 7) / 8;
  std::uint8_t addr[16] = {};
  if (width == 4 && s.Address.Unmap().Is4()) {
    auto b = s.Address.Unmap().As4();
    std::copy(b.begin(), b.end(), addr);
  } else if (width == 16 && s.Address.IsValid()) {
    auto b = s.Address.As16();
    std::copy(b.begin(), b.end(), addr);
  }
  for (std::size_t i = 0; i < need; ++i) {
    std::uint8_t byte = addr[i];
    if (i == need - 1 && bits % 8 != 0) byte &= static_cast<std::uint8_t>(0xff << (8 - bits % 8));
    out.push_back(byte);
  }
  return out;
}

Result<Subnet> DecodeSubnet(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return Fail(ErrRdata);
  Subnet s;
  s.Family = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  s.SourceNetmask = data[2];
  s.SourceScope = data[3];
  const std::size_t width = s.Family == 1 ? 4 : s.Family == 2 ? 16 : 0;
  // Unlike EncodeSubnet, an unknown family is refused. The size test also keeps the copy below
  // within the 16-byte buffer.
  if (width == 0 || s.SourceNetmask > width * 8 || data.size() - 4 > width) return Fail(ErrRdata);
  // Starts as zeros because the sender may leave out trailing bytes: 0a 01 for family 1 is read as
  // 10.1.0.0.
  std::uint8_t addr[16] = {};
  std::copy(data.begin() + 4, data.end(), addr);
  s.Address = common::netip::Addr::FromSlice(addr, width);
  return s;
}

// Makes an empty OPT record on the root name, as EDNS0 requires. The class field of this type
// carries the sender's UDP payload size, so a caller that wants to announce one sets it
// afterwards.
RR NewOPT() {
  RR rr;
  rr.Name = ".";
  rr.Type = TypeOPT;
  rr.Class = 0;
  rr.Ttl = 0;
  rr.Data = OPTData{};
  return rr;
}

}  // namespace zentra::dns::msg
