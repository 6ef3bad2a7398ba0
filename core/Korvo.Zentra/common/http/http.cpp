/*
 * Turns HTTP/1.x bytes on a connection into parsed heads and bodies, and back. A head's text is
 * cut into views of its lines, parsed into owned strings, and its headers then give the Framing
 * that decides how the body is relayed or collected. Reader holds bytes received but not yet
 * consumed in ahead_, and its reads drain that buffer before they touch the connection, so a head,
 * its body and the next head must be read in that order through the same Reader. The client
 * exchange follows this path; the server loop parses with Boost.Beast and carries its own leftover
 * bytes between requests.
 */
#include "common/http/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <sstream>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/format/format.h"
#include "common/strings/strings.h"

namespace zentra::common::http {
namespace beast_http = boost::beast::http;
using strings::EqualFold;
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kBlank = " \t";

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The lines of a head, each without its line end, up to the empty line.
std::vector<std::string_view> Lines(std::string_view head) {
  // The views point into the caller's text, which must outlive them; the head parsers copy what
  // they keep into strings.
  std::vector<std::string_view> out;
  while (!head.empty()) {
    const auto eol = head.find('\n');
    // Without a line feed eol is npos and substr takes the rest, so an unfinished last line still
    // counts as a line.
    std::string_view line = head.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    // Stopping here also means no returned line is empty, which ParseFields relies on when it
    // calls front().
    if (line.empty()) break;
    out.push_back(line);
  }
  return out;
}

// Header lines after the first; a line starting with a blank continues the
// one before it.
Result<Headers> ParseFields(std::span<const std::string_view> lines) {
  Headers h;
  for (auto line : lines) {
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation needs a field to join, so one right after the start line is refused.
      if (h.items.empty()) return Fail(Errorf("malformed MIME header line: {}", line));
      auto& value = h.items.back().second;
      // The fold becomes a single space: "A: b" followed by "\t c" gives the value "b c".
      value += ' ';
      value += strings::Trim(line, kBlank);
      continue;
    }
    const auto colon = line.find(':');
    // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value; a colon at
    // position 0 would leave no name.
    if (colon == std::string_view::npos || colon == 0) return Fail(Errorf("malformed MIME header line: {}", line));
    h.items.emplace_back(std::string(strings::Trim(line.substr(0, colon), kBlank)),
                         std::string(strings::Trim(line.substr(colon + 1), kBlank)));
  }
  return h;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  // Exactly eight bytes, as in "HTTP/1.1", with the digits at 5 and 7; "HTTP/1.10" fails on its
  // size.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

std::optional<std::uint64_t> ParseLength(std::string_view v) {
  std::uint64_t n = 0;
  v = strings::Trim(v);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must take up the whole text: "12x", an empty text and a value above 64 bits all
  // give nullopt.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The size on a chunk's size line (extensions after ';' ignored).
Result<std::uint64_t> ChunkSize(std::string_view line) {
  const auto sv = strings::Trim(line);
  std::uint64_t size = 0;
  // Parsing stops at the first byte that is no hex digit, so "1a;x=y" gives 26.
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), size, 16);
  // Two bytes of line end follow the data; a size that would wrap with them
  // is refused rather than read as a small one.
  if (ec != std::errc() || size > UINT64_MAX - 2) return Fail(Error("malformed chunked encoding"));
  return size;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (EqualFold(k, name)) return v;
  // An absent name and an empty value look the same to the caller; where the difference matters,
  // as for Content-Length in the framing functions, Has is asked first.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items.begin(), items.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void Headers::Del(std::string_view name) {
  std::erase_if(items, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Del borrows name as a view, so it has to run before name is moved into the new item.
  Del(name);
  items.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }

// Leaves out the empty line that ends a head; the Write of each head type adds it.
std::string Headers::Write() const {
  std::string out;
  for (const auto& [k, v] : items) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  return out;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : items) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      // For "keep-alive, Upgrade" the first pass compares "keep-alive" and drops 11 bytes, the
      // second trims " Upgrade" and compares that. With no comma left, substr takes the remainder
      // as the last token.
      if (EqualFold(strings::Trim(rest.substr(0, comma), kBlank), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string RequestHead::Write() const {
  return fmt::format("{} {} HTTP/{}.{}\r\n{}\r\n", method, target, major, minor, headers.Write());
}

std::string ResponseHead::Write() const {
  return fmt::format("HTTP/{}.{} {:03d} {}\r\n{}\r\n", major, minor, code, reason, headers.Write());
}

// What a request head may not hold, as a proxy reads it: the framing of
// its body must be unambiguous, or the next hop could read the body (or
// what follows it) as another request. A head whose lines end in CRLF may
// not hold a bare LF or CR; a Content-Length must be plain digits, agree
// with any other Content-Length, and not stand beside a Transfer-Encoding.
static Result<void> CheckRequestFraming(std::string_view head, const Headers& h) {
  // The first line end sets the style: if it is CRLF, every later LF needs a CR before it, while a
  // head that starts with a bare LF may go on with either. This looks at the raw head because
  // Lines has already stripped the line ends.
  const auto first = head.find('\n');
  const bool crlf = first != std::string_view::npos && first > 0 && head[first - 1] == '\r';
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
      return Fail(Error::Wrap("malformed HTTP request: bare CR in head", ErrAmbiguousFraming));
    if (crlf && head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))
      return Fail(Error::Wrap("malformed HTTP request: bare LF in head", ErrAmbiguousFraming));
  }
  std::optional<std::string_view> length;
  for (const auto& [k, v] : h.items) {
    if (!strings::EqualFold(k, "Content-Length")) continue;
    // Nineteen digits are at most 9999999999999999999, below the 64-bit maximum of
    // 18446744073709551615, so a length that passes here cannot overflow in ParseLength.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19)
      return Fail(Error::Wrap(fmt::format("malformed HTTP request: bad Content-Length {}", format::Quote(v)),
                                     ErrAmbiguousFraming));
    // The texts are compared, not the numbers: "5" twice passes, "5" and "05" conflict.
    if (length && *length != v) return Fail(Error::Wrap("malformed HTTP request: conflicting Content-Length", ErrAmbiguousFraming));
    length = v;
  }
  if (length && h.Has("Transfer-Encoding"))
    return Fail(Error::Wrap("malformed HTTP request: both Content-Length and Transfer-Encoding", ErrAmbiguousFraming));
  return {};
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  const auto lines = Lines(head);
  if (lines.empty()) return Fail(Error("malformed HTTP request"));
  // The extra one is the request line. Continuation lines count too, since they are not yet joined
  // to their fields.
  if (lines.size() > kMaxHeaderLines + 1) return Fail(ErrHeadTooLarge);
  const std::string_view line = lines.front();
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // The method ends at the first space and the version starts after the last, so "GET /a b
  // HTTP/1.1" has the target "/a b". A line with a single space has both at the same place and is
  // refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return Fail(Error("malformed HTTP request"));
  RequestHead r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!ParseVersion(line.substr(sp2 + 1), r.major, r.minor)) return Fail(Error("malformed HTTP version"));
  auto h = ParseFields(std::span(lines).subspan(1));
  if (!h) return Fail(h.error());
  if (auto ok = CheckRequestFraming(head, *h); !ok) return Fail(ok.error());
  r.headers = std::move(*h);
  return r;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  const auto lines = Lines(head);
  // An empty head becomes an empty line, which has no space and fails below, so subspan(1) further
  // down is reached only with at least one line.
  const std::string_view line = lines.empty() ? std::string_view{} : lines.front();
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(Errorf("malformed HTTP response {}", format::Quote(line)));
  const std::string_view proto = line.substr(0, sp);
  const std::string_view status = strings::TrimLeft(line.substr(sp + 1), " ");
  const std::string_view code_text = status.substr(0, status.find(' '));
  ResponseHead r;
  auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), r.code);
  // from_chars accepts a minus sign, so "-12" has three characters and parses in full; the check
  // for a negative code refuses it.
  if (code_text.size() != 3 || ec != std::errc() || end != code_text.data() + code_text.size() || r.code < 0) {
    return Fail(Errorf("malformed HTTP status code {}", format::Quote(code_text)));
  }
  if (!ParseVersion(proto, r.major, r.minor)) return Fail(Errorf("malformed HTTP version {}", format::Quote(proto)));
  // The code was checked to be three characters, so substr(3) stays in range; for "HTTP/1.1 200"
  // it yields an empty reason.
  r.reason = std::string(strings::TrimLeft(status.substr(3), " "));
  auto h = ParseFields(std::span(lines).subspan(1));
  if (!h) return Fail(h.error());
  r.headers = std::move(*h);
  return r;
}

std::optional<std::size_t> HeadEnd(std::string_view b, std::size_t from) {
  // An end is a line feed followed by an empty line, and the result is the offset just past it: in
  // "A\r\n\r\n" the LF at 2 is followed by CR and LF, giving 5. The size checks let a terminator
  // that is still incomplete go unmatched until more bytes arrive.
  for (std::size_t i = b.find('\n', from); i != std::string_view::npos; i = b.find('\n', i + 1)) {
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view key) {
  auto token = [](char c) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned
    // (above 0x7f).
    return c > ' ' && c < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  };
  for (char c : key)
    if (!token(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter a capital: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string_view ReasonPhrase(int code) {
  // The cast to unsigned below would turn a negative code into a large number.
  if (code < 0) return {};
  if (code == 103) return "Early Hints";  // newer than the table below
  const auto status = beast_http::int_to_status(static_cast<unsigned>(code));
  if (status == beast_http::status::unknown) return {};
  const auto r = beast_http::obsolete_reason(status);
  return {r.data(), r.size()};
}

Framing RequestFraming(const Headers& h) {
  Framing f;
  if (strings::Lower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    f.chunked = true;
    return f;
  }
  // A request without a length has no body. It must not be read until end of stream, because the
  // peer keeps the connection open for the reply.
  f.length = h.Has("Content-Length") ? ParseLength(h.Get("Content-Length")).value_or(0) : 0;
  return f;
}

Framing ResponseFraming(const Headers& h, std::string_view method, int code) {
  Framing f;
  // Comes before the headers are looked at: a reply to HEAD may state the length of a body it does
  // not send, and waiting for those bytes would stall.
  if (method == "HEAD" || code == 204 || code == 304 || code / 100 == 1) {
    f.length = 0;
    return f;
  }
  if (strings::Lower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    f.chunked = true;
    return f;
  }
  // With neither header the length stays unset, which Counted takes as reading until end of
  // stream.
  if (h.Has("Content-Length")) f.length = ParseLength(h.Get("Content-Length"));
  return f;
}

Task<Result<void>> Reader::Fill() {
  std::array<std::byte, kReadChunk> buf;
  auto n = co_await conn_.Read(buf);
  if (!n) co_return Fail(n.error());
  // New bytes go behind those already waiting, which keeps the stream in order.
  ahead_.append(reinterpret_cast<const char*>(buf.data()), *n);
  co_return Result<void>{};
}

std::size_t Reader::TakeAheadInto(std::string& to, std::uint64_t max) {
  // The minimum is taken in 64 bits and is no larger than the buffer's size, so the cast loses
  // nothing.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ahead_.size(), max));
  to.append(ahead_, 0, n);
  ahead_.erase(0, n);
  return n;
}

Task<Result<void>> Reader::Peek() {
  if (!ahead_.empty()) co_return Result<void>{};
  co_return co_await Fill();
}

Task<Result<std::string>> Reader::ReadHead() {
  std::size_t searched = 0;
  for (;;) {
    if (auto end = HeadEnd(ahead_, searched)) {
      std::string head = ahead_.substr(0, *end);
      ahead_.erase(0, *end);
      co_return head;
    }
    // Tested before each further read, so ahead_ grows at most one kReadChunk past max_head_.
    if (ahead_.size() > max_head_) co_return Fail(ErrHeadTooLarge);
    // The shortest endings span two or three bytes ("\n\n", "\n\r\n"), so up to two may already be
    // here. With "A\r\n\r" held, the search resumes at 2 and finds the end once the last LF
    // arrives.
    searched = ahead_.size() > 2 ? ahead_.size() - 2 : 0;
    if (auto r = co_await Fill(); !r) co_return Fail(r.error());
  }
}

Task<Result<std::string>> Reader::ReadLine() {
  std::size_t searched = 0;
  for (;;) {
    if (auto end = ahead_.find("\r\n", searched); end != std::string::npos) {
      std::string line = ahead_.substr(0, end);
      ahead_.erase(0, end + 2);
      co_return line;
    }
    if (ahead_.size() > max_head_) co_return Fail(Error("line too long"));
    // Steps back one byte, as a CR may be the last byte held and its LF still to come.
    searched = ahead_.empty() ? 0 : ahead_.size() - 1;
    if (auto r = co_await Fill(); !r) co_return Fail(r.error());
  }
}

Task<Result<std::size_t>> Reader::ReadSome(std::span<std::byte> into) {
  if (!ahead_.empty()) {
    // Returns what is buffered without waiting to fill the span, so callers must loop on the
    // count, as Counted does.
    const std::size_t n = std::min(ahead_.size(), into.size());
    std::memcpy(into.data(), ahead_.data(), n);
    ahead_.erase(0, n);
    co_return n;
  }
  // With ahead_ empty the bytes can go straight into the caller's span without being reordered.
  co_return co_await conn_.Read(into);
}

Task<Result<void>> WriteAll(net::Conn& conn, std::string_view text) {
  if (text.empty()) co_return Result<void>{};
  auto w = co_await conn.Write(Bytes(text));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

namespace {

// Moves `n` bytes, or everything until end of stream when `n` is unset, to
// `to` or onto the end of `out` (within `limit`).
Task<Result<void>> Counted(Reader& from, std::optional<std::uint64_t> n, net::Conn* to, std::string* out,
                           std::size_t limit = 0) {
  std::array<std::byte, kReadChunk> buf;
  // An unset length becomes the largest 64-bit count, which serves as no limit.
  std::uint64_t left = n.value_or(~0ull);
  while (left > 0) {
    // Never asks for more than is left, so bytes of the next message stay with the reader.
    auto want = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    auto got = co_await from.ReadSome(want);
    if (!got) {
      // End of stream is the normal finish only when no length was given; with one, the body was
      // cut short and the error becomes ErrUnexpectedEOF.
      if (!n && got.error().Is(net::ErrEof)) co_return Result<void>{};
      co_return Fail(got.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : got.error());
    }
    if (to) {
      auto w = co_await to->Write(want.first(*got));
      if (!w) co_return Fail(w.error());
    } else {
      // The limit is on the whole of out, including chunks appended by earlier calls, and is
      // tested before the append.
      if (out->size() + *got > limit) co_return Fail(Error("http: body too large"));
      out->append(reinterpret_cast<const char*>(want.data()), *got);
    }
    left -= *got;
  }
  co_return Result<void>{};
}

// Relays the size line as received, extensions included, so the framing on both sides is the same.
// ReadLine strips the CRLF, hence it is put back before each write.
Task<Result<void>> CopyChunked(Reader& from, net::Conn& to) {
  for (;;) {
    auto line = co_await from.ReadLine();
    if (!line) co_return Fail(line.error());
    auto size = ChunkSize(*line);
    if (!size) co_return Fail(size.error());
    line->append("\r\n");
    if (auto w = co_await WriteAll(to, *line); !w) co_return Fail(w.error());
    if (*size == 0) {
      // Runs until the empty line that closes the trailers; without trailers that is the first
      // line read.
      for (;;) {
        auto trailer = co_await from.ReadLine();
        if (!trailer) co_return Fail(trailer.error());
        const bool last = trailer->empty();
        trailer->append("\r\n");
        if (auto w = co_await WriteAll(to, *trailer); !w) co_return Fail(w.error());
        if (last) co_return Result<void>{};
      }
    }
    // Cannot wrap, since ChunkSize refuses sizes above UINT64_MAX - 2. A chunk of 5 moves 7 bytes.
    const std::optional<std::uint64_t> with_end = *size + 2;  // the data and its CRLF
    if (auto r = co_await Counted(from, with_end, &to, nullptr); !r) co_return Fail(r.error());
  }
}

}  // namespace

Task<Result<void>> CopyBody(Reader& from, net::Conn& to, const Framing& f) {
  if (f.chunked) co_return co_await CopyChunked(from, to);
  co_return co_await Counted(from, f.length, &to, nullptr);
}

Task<Result<std::string>> ReadBody(Reader& from, const Framing& f, std::size_t limit) {
  std::string body;
  if (!f.chunked) {
    // A stated length beyond the limit is refused before any of the body is read.
    if (f.length && *f.length > limit) co_return Fail(Error("http: body too large"));
    if (auto r = co_await Counted(from, f.length, nullptr, &body, limit); !r) co_return Fail(r.error());
    co_return body;
  }
  for (;;) {
    auto line = co_await from.ReadLine();
    if (!line) co_return Fail(line.error());
    auto size = ChunkSize(*line);
    if (!size) co_return Fail(size.error());
    if (*size == 0) break;
    // body never exceeds limit, so the subtraction cannot wrap, whereas adding a huge chunk size
    // to body.size() could.
    if (*size > limit - body.size()) co_return Fail(Error("http: body too large"));
    const std::optional<std::uint64_t> want = *size;
    if (auto r = co_await Counted(from, want, nullptr, &body, limit); !r) co_return Fail(r.error());
    // Counted took just the data; the CRLF behind it must read as an empty line, or the chunk was
    // longer than its stated size.
    auto end = co_await from.ReadLine();
    if (!end) co_return Fail(end.error());
    if (!end->empty()) co_return Fail(Error("malformed chunked encoding"));
  }
  // Trailers are dropped, but they have to be consumed for the next head to start at the right
  // byte.
  for (;;) {  // trailers
    auto trailer = co_await from.ReadLine();
    if (!trailer) co_return Fail(trailer.error());
    if (trailer->empty()) co_return body;
  }
}

std::string EncodeChunk(std::string_view data) {
  // This ends the body, so a sender with nothing to send yet must not call it with empty data. For
  // 26 bytes the size line below is "1a".
  if (data.empty()) return "0\r\n\r\n";
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

Task<Result<Response>> Client::Exchange(const RequestHead& head, std::string_view body) {
  std::string out;
  if (!body.empty() && !head.headers.Has("Content-Length") && !head.headers.Has("Transfer-Encoding")) {
    // Works on a copy, as the caller's head is const and may be used again.
    RequestHead framed = head;
    framed.headers.Add("Content-Length", std::to_string(body.size()));
    out = framed.Write();
  } else {
    out = head.Write();
  }
  out += body;
  if (auto w = co_await WriteAll(reader_.Conn(), out); !w) co_return Fail(w.error());
  auto text = co_await reader_.ReadHead();
  if (!text) co_return Fail(text.error());
  auto parsed = ParseResponseHead(*text);
  if (!parsed) co_return Fail(parsed.error());
  Response r{std::move(*parsed), {}};
  // Needs the request's method, because the response alone does not tell that it answers a HEAD.
  const Framing framing = ResponseFraming(r.head.headers, head.method, r.head.code);
  auto content = co_await ReadBody(reader_, framing, limits_.max_body);
  if (!content) co_return Fail(content.error());
  r.body = std::move(*content);
  co_return r;
}

Task<void> Serve(net::Conn& conn, const Handler& handler, std::size_t max_body) {
  // Lives outside the loop: bytes of a following request that arrived with this one are kept for
  // the next parser.
  std::string pending;
  std::array<char, kReadChunk> buf;
  for (;;) {
    // A parser handles a single message, so every request gets a new one.
    beast_http::request_parser<beast_http::string_body> parser;
    // Lets one put continue from the header into the body bytes already at hand.
    parser.eager(true);
    parser.body_limit(max_body);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (!pending.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        // need_more just means the message is incomplete: what was not used stays in pending until
        // the read below adds to it. Any other error, such as a body over the limit, ends the
        // connection without a reply.
        if (ec && ec != beast_http::error::need_more) co_return;
        if (parser.is_done()) break;
        // Progress without an error: offer the remaining bytes again before waiting on the
        // connection.
        if (used > 0 && !ec) continue;
      }
      auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf)));
      if (!n) co_return;
      pending.append(buf.data(), *n);
    }
    const auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) {
      // Repeated fields stay separate entries, in the parser's order.
      req.headers.emplace_back(strings::Lower(std::string_view(field.name_string().data(), field.name_string().size())),
                               std::string(field.value()));
    }
    req.body = msg.body();
    ServerResponse res = handler ? handler(req) : ServerResponse{404, {}, {}};

    beast_http::response<beast_http::string_body> out{static_cast<beast_http::status>(res.status), msg.version()};
    for (auto& [k, v] : res.headers) out.set(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(msg.keep_alive());
    // Has to follow the move of the body, since it works out the payload headers from the body's
    // size.
    out.prepare_payload();
    std::ostringstream text;
    text << out;
    const std::string wire = text.str();
    if (!(co_await WriteAll(conn, wire))) co_return;
    // msg refers into the parser, which lives until this iteration ends. HTTP/1.1 stays open
    // unless the request says close; HTTP/1.0 closes unless it asks for keep-alive.
    if (!msg.keep_alive()) co_return;
  }
}

}  // namespace zentra::common::http
