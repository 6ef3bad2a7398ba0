/*
 * Checks the DNS codec from both sides: messages built as values are packed and unpacked again,
 * and hand-written bytes are unpacked to pin the wire format itself, which a round trip alone
 * could not do. `Rec` and `Sample` build the shared input; `Sample` feeds both the round-trip test
 * and the mutation test, so a record kind added there is covered by both. The remaining tests take
 * truncation, name escaping, client subnets and reply headers one at a time. The tests share no
 * mutable state and can run in any order.
 */
#include "dns/msg/msg.h"

#include <gtest/gtest.h>

#include <random>

namespace zentra::dns::msg {
namespace {

// Dereferences the parse result unchecked, so `s` must be a valid address literal.
common::netip::Addr IP(std::string_view s) { return *common::netip::ParseAddr(s); }

// Leaves the class at its default, IN. Nothing here ties `type` to the alternative held in `data`;
// the caller must pair them.
RR Rec(std::string name, std::uint16_t type, std::uint32_t ttl, RData data) {
  RR rr;
  rr.Name = std::move(name);
  rr.Type = type;
  rr.Ttl = ttl;
  rr.Data = std::move(data);
  return rr;
}

// Each record must hold the alternative that `Unpack` yields for its type, because the round trip
// compares whole variants.
Msg Sample() {
  Msg m;
  m.Hdr.Id = 0x1234;
  m.Hdr.Response = true;
  m.Hdr.RecursionDesired = true;
  m.Hdr.RecursionAvailable = true;
  m.Question.push_back({"www.example.com.", TypeA, ClassINET});
  m.Answer.push_back(Rec("www.example.com.", TypeCNAME, 300, NameData{"edge.example.com."}));
  m.Answer.push_back(Rec("edge.example.com.", TypeA, 60, AData{IP("192.0.2.1")}));
  m.Answer.push_back(Rec("edge.example.com.", TypeAAAA, 60, AAAAData{IP("2001:db8::1")}));
  // The empty middle string must survive as an entry of its own, not be dropped.
  m.Answer.push_back(Rec("example.com.", TypeTXT, 10, TXTData{{"v=spf1 -all", "", "two words"}}));
  m.Answer.push_back(Rec("example.com.", TypeMX, 10, MXData{10, "mail.example.com."}));
  SVCBData svcb{1, ".", {{1, {2, 'h', '2'}}, {SVCBKeyECH, {0xfe, 0x0d, 0, 1, 2}}}};
  m.Answer.push_back(Rec("example.com.", TypeHTTPS, 10, svcb));
  m.Answer.push_back(Rec("example.com.", 99 /* SPF, kept raw */, 10, RawData{{3, 'a', 'b', 'c'}}));
  m.Ns.push_back(Rec("example.com.", TypeSOA, 900,
                     SOAData{"ns.example.com.", "hostmaster.example.com.", 2024010101, 7200, 3600, 1209600, 300}));
  RR opt = NewOPT();
  // In an OPT record the class field carries the UDP payload size, here 1232 bytes.
  opt.Class = 1232;
  opt.As<OPTData>()->Options.push_back({EDNS0Subnet, EncodeSubnet({1, 24, 0, IP("1.2.3.4")})});
  m.Extra.push_back(opt);
  return m;
}

TEST(Msg, RoundTripsEveryRecordKindWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    Msg m = Sample();
    m.Compress = compress;
    auto wire = Pack(m);
    ASSERT_TRUE(wire) << wire.error().Text();
    auto back = Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Text();
    // `Compress` is a packing choice that the wire does not carry, yet equality includes it, so it
    // is copied over before comparing.
    back->Compress = compress;
    EXPECT_EQ(*back, m) << back->String();
  }
  Msg m = Sample();
  auto plain = Pack(m);
  m.Compress = true;
  auto small = Pack(m);
  EXPECT_LT(small->size(), plain->size());
}

// A reply as a server writes it, with pointers into the question.
TEST(Msg, DecodesAKnownAnswer) {
  // Offsets count from the start of the header. The question name starts at 12 (0x0c) and its
  // "example" label at 16 (0x10), so "cd" plus a pointer to 16 reads cd.example.org. That CNAME
  // data itself starts at 45 (0x2d), which is where the second answer's owner points.
  const Bytes wire = {
      0xab, 0xcd, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,              // header
      3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1,  // question
      0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x05,  // CNAME, 3600
      2, 'c', 'd', 0xc0, 0x10,                                                  // cd.example.org.
      0xc0, 0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04,  // A of cd.example.org., 60
      93, 184, 216, 34};
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Hdr.Id, 0xabcd);
  EXPECT_TRUE(m->Hdr.Response && m->Hdr.RecursionDesired && m->Hdr.RecursionAvailable);
  ASSERT_EQ(m->Question.size(), 1u);
  EXPECT_EQ(m->Question[0].String(), ";www.example.org.\tIN\tA");
  ASSERT_EQ(m->Answer.size(), 2u);
  EXPECT_EQ(m->Answer[0].As<NameData>()->Target, "cd.example.org.");
  EXPECT_EQ(m->Answer[1].Name, "cd.example.org.");
  EXPECT_EQ(m->Answer[1].Ttl, 60u);
  EXPECT_EQ(m->Answer[1].As<AData>()->A, IP("93.184.216.34"));
}

TEST(Msg, RefusesHostileInputWithoutFaulting) {
  const Bytes header = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  // Appends `tail` at offset 12, after a header that announces one question and `an` answers.
  auto with = [&](Bytes tail, std::uint16_t an = 0) {
    Bytes w = header;
    w[6] = static_cast<std::uint8_t>(an >> 8);
    w[7] = static_cast<std::uint8_t>(an);
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  // A length byte of 64 followed by 64 letters, one more than a label may hold.
  Bytes long_label = {64};
  long_label.resize(65, 'a');
  long_label.insert(long_label.end(), {0, 0, 1, 0, 1});
  // Five labels of 60 letters take 5 * 61 + 1 = 306 bytes with the root, so each label is legal
  // and only the total is too long.
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  // Each entry breaks one rule. In the last, the bytes of the name "a." are all present, but the
  // record claims a length of 1, so a reader that checks only the end of the message would accept
  // it.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"too short for a header", {0, 1, 2}},
      {"question count beyond the bytes", {0, 1, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
      {"pointer to itself", with({0xc0, 12, 0, 1, 0, 1})},
      {"pointer forward", with({0xc0, 40, 0, 1, 0, 1})},
      {"pointer past the end", with({0xc0})},
      {"reserved label type", with({0x80, 0, 0, 1, 0, 1})},
      {"label of 64 bytes", with(long_label)},
      {"name over 255 bytes", with(long_name)},
      {"label past the end", with({10, 'a', 'b'})},
      {"record length past the end", with({0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 200, 1, 2}, 1)},
      {"answer count beyond the bytes", with({0, 0, 1, 0, 1}, 0xffff)},
      {"TXT string past its record", with({0, 0, 1, 0, 1, 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}, 1)},
      {"CNAME name past its record", with({0, 0, 1, 0, 1, 0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'a', 0}, 1)},
  };
  for (const auto& [what, wire] : cases) EXPECT_FALSE(Unpack(wire)) << what;

  // The same header with a root question and no answers is accepted, which shows that the refusals
  // above come from the tails.
  EXPECT_TRUE(Unpack(with({0, 0, 1, 0, 1})));
}

TEST(Msg, MutatedMessagesNeverFault) {
  Msg m = Sample();
  m.Compress = true;
  const Bytes base = *Pack(m);
  // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    Bytes w = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) w[rng() % w.size()] = static_cast<std::uint8_t>(rng());
    // About one message in five is also cut to a shorter length, possibly to zero.
    if (rng() % 5 == 0) w.resize(rng() % w.size());
    auto out = Unpack(w);
    // Either outcome of `Unpack` is acceptable; what it does accept must also go through `Pack`
    // without a crash.
    if (out) (void)Pack(*out);
  }
}

TEST(Msg, TruncationKeepsWhatFitsAndSetsTC) {
  Msg m;
  m.Hdr.Response = true;
  m.Question.push_back({"many.example.", TypeA, ClassINET});
  for (int i = 0; i < 200; ++i)
    m.Answer.push_back(Rec("many.example.", TypeA, 60, AData{common::netip::Addr::From4({10, 0, 0, static_cast<std::uint8_t>(i)})}));
  RR opt = NewOPT();
  opt.Class = 4096;
  m.Extra.push_back(opt);
  m.Compress = true;
  auto full = Pack(m);
  ASSERT_GT(full->size(), 512u);
  auto cut = PackTruncated(m, 512);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 512u);
  auto back = Unpack(*cut);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Hdr.Truncated);
  EXPECT_LT(back->Answer.size(), 200u);
  // Header and question take 30 bytes and the OPT record 11, leaving 471 of 512. With its owner
  // compressed to a pointer an A record takes 16 bytes, so 29 fit; uncompressed it would take 28
  // and only 16 would fit, so this bound also fails if compression is lost.
  EXPECT_GT(back->Answer.size(), 20u);
  ASSERT_NE(back->IsEdns0(), nullptr);
  EXPECT_EQ(back->IsEdns0()->Class, 4096);

  // With ample room, no record may be dropped and the flag must stay clear.
  auto roomy = PackTruncated(m, 65535);
  EXPECT_FALSE(Unpack(*roomy)->Hdr.Truncated);
  EXPECT_EQ(Unpack(*roomy)->Answer.size(), 200u);
}

TEST(Msg, NamesEscapeAndCompareWithoutCase) {
  Msg m;
  m.Compress = true;
  m.Question.push_back({"a\\.b\\032c.Example.", TypeTXT, ClassINET});
  m.Answer.push_back(Rec("x.EXAMPLE.", TypeA, 1, AData{IP("127.0.0.1")}));
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  // "example." is written once and pointed to.
  EXPECT_EQ(Unpack(*wire)->Question[0].Name, "a\\.b\\032c.Example.");
  // The owner comes back with the question's spelling, because the pointer leads to the bytes
  // written there; matching ignores case.
  EXPECT_EQ(Unpack(*wire)->Answer[0].Name, "x.Example.");
  // An empty label in the middle, an empty first label, and a backslash with nothing after it to
  // escape.
  for (std::string_view bad : {std::string_view("a..b."), std::string_view(".a."), std::string_view("x\\")}) {
    Msg q;
    q.Question.push_back({std::string(bad), TypeA, ClassINET});
    EXPECT_FALSE(Pack(q)) << bad;
  }
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  // The final dot is escaped, so it belongs to the label and does not end the name.
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_EQ(TrimDot("a.b.."), "a.b");
}

TEST(Msg, ClientSubnetAndExtendedRcode) {
  EXPECT_EQ(EncodeSubnet({1, 24, 0, IP("1.2.3.4")}), (Bytes{0, 1, 24, 0, 1, 2, 3}));
  // 20 bits need three address bytes, and the third keeps only its top four bits: 255 becomes
  // 0xf0.
  EXPECT_EQ(EncodeSubnet({1, 20, 0, IP("1.2.255.4")}), (Bytes{0, 1, 20, 0, 1, 2, 0xf0}));
  // A zero-length prefix sends no address bytes at all.
  EXPECT_EQ(EncodeSubnet({2, 0, 0, IP("::1")}), (Bytes{0, 2, 0, 0}));
  // 56 bits arrive as seven bytes; the rest of the address is filled with zeros.
  auto s = DecodeSubnet(Bytes{0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Address, IP("2001:db8::"));
  // 33 bits exceed an IPv4 address, and family 3 below is neither IPv4 nor IPv6.
  EXPECT_FALSE(DecodeSubnet(Bytes{0, 1, 33, 0, 1, 2, 3, 4}));
  EXPECT_FALSE(DecodeSubnet(Bytes{0, 3, 8, 0, 1}));

  Msg m;
  m.Hdr.Rcode = 16;  // BADVERS, carried in the OPT record
  // The low four bits of 16 are zero, so the header alone would read as success; the 1 above them
  // needs this record to travel in.
  m.Extra.push_back(NewOPT());
  auto back = Unpack(*Pack(m));
  EXPECT_EQ(back->Hdr.Rcode, 16);
  EXPECT_EQ(RcodeToString(2), "SERVFAIL");
  EXPECT_EQ(TypeToString(65), "HTTPS");
  EXPECT_EQ(TypeToString(4242), "TYPE4242");
}

TEST(Msg, ReplyHeaderFollowsTheRequest) {
  Msg q;
  q.SetQuestion("example.com", TypeAAAA);
  // Set on the query because it is false by default, so finding it in the reply proves it was
  // copied.
  q.Hdr.CheckingDisabled = true;
  EXPECT_TRUE(q.Hdr.RecursionDesired);
  EXPECT_EQ(q.Question[0].Name, "example.com.");
  Msg r;
  r.SetRcode(q, RcodeServerFailure);
  EXPECT_EQ(r.Hdr.Id, q.Hdr.Id);
  EXPECT_TRUE(r.Hdr.Response && r.Hdr.RecursionDesired && r.Hdr.CheckingDisabled);
  EXPECT_EQ(r.Hdr.Rcode, RcodeServerFailure);
  EXPECT_EQ(r.Question, q.Question);
}

}  // namespace
}  // namespace zentra::dns::msg
