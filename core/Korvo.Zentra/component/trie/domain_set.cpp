#include "component/trie/domain_set.h"

#include <algorithm>
#include <cstring>

namespace zentra::component::trie {
namespace {

// The host as the set stores texts: lower case, code points reversed. Plain
// ASCII hosts are folded and reversed in `small` without allocating.
class Key {
 public:
  explicit Key(std::string_view host) {
    bool ascii = host.size() <= sizeof(small_);
    for (std::size_t i = 0; ascii && i < host.size(); ++i) ascii = static_cast<unsigned char>(host[i]) < 0x80;
    if (ascii) {
      std::size_t n = host.size();
      for (std::size_t i = 0; i < n; ++i) {
        char c = host[n - 1 - i];
        small_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      view_ = std::string_view(small_, n);
    } else {
      big_ = ReverseCodePoints(LowerDomain(host));
      view_ = big_;
    }
  }
  std::string_view View() const { return view_; }

 private:
  char small_[256];
  std::string big_;
  std::string_view view_;
};

// The label `c` in a node's list; most lists are short, so a plain loop
// beats a library call there.
const std::uint8_t* Find(const std::uint8_t* first, const std::uint8_t* last, std::uint8_t c) {
  if (last - first > 16) return static_cast<const std::uint8_t*>(std::memchr(first, c, last - first));
  for (; first < last; ++first)
    if (*first == c) return first;
  return nullptr;
}

struct Cursor {
  std::size_t pos;
  std::size_t index;
};

Error ErrVersion() { return Error("version is invalid"); }
Error ErrLength() { return Error("length is invalid"); }

Result<std::vector<std::uint64_t>> ReadWords(common::bytes::Reader& r) {
  auto n = r.I64BE();
  if (!n) return Fail(n.error());
  if (*n <= 0 || !r.Fits(*n, 8, kMaxDomainSetArray)) return Fail(ErrLength());
  std::vector<std::uint64_t> out(static_cast<std::size_t>(*n));
  for (auto& w : out) {
    auto v = r.U64BE();
    if (!v) return Fail(v.error());
    w = *v;
  }
  return out;
}

}  // namespace

DomainSetPtr DomainSet::FromPatterns(std::vector<std::string> patterns) {
  for (auto& p : patterns) p = ReverseCodePoints(p);
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  if (patterns.empty()) return nullptr;

  std::shared_ptr<DomainSet> set(new DomainSet());
  std::size_t bits = 0;
  auto push_bit = [&](bool one) {
    if ((bits >> 6) >= set->labelBitmap_.size()) set->labelBitmap_.push_back(0);
    if (one) set->labelBitmap_[bits >> 6] |= std::uint64_t{1} << (bits & 63);
    ++bits;
  };
  struct Range {
    std::size_t start, end, column;
  };
  std::vector<Range> queue{{0, patterns.size(), 0}};
  for (std::size_t node = 0; node < queue.size(); ++node) {
    auto [start, end, column] = queue[node];
    if (start < end && patterns[start].size() == column) {
      if ((node >> 6) >= set->leaves_.size()) set->leaves_.resize((node >> 6) + 1, 0);
      set->leaves_[node >> 6] |= std::uint64_t{1} << (node & 63);
      ++start;
    }
    for (std::size_t j = start; j < end;) {
      char c = patterns[j][column];
      std::size_t k = j;
      while (k < end && patterns[k][column] == c) ++k;
      set->labels_.push_back(static_cast<std::uint8_t>(c));
      push_bit(false);
      queue.push_back({j, k, column + 1});
      j = k;
    }
    push_bit(true);
  }
  set->leaves_.shrink_to_fit();
  set->labelBitmap_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->Index();
  return set;
}

bool DomainSet::Has(std::string_view host) const {
  Key key(host);
  std::string_view k = key.View();
  std::vector<Cursor> stack;
  std::size_t node = 0, pos = 0, i = 0;
  while (true) {
    // Step down while labels match the host's characters. A node's labels
    // are sorted bytes, so "*" and "+" (which sort before the characters of
    // a name) come first; the walk keeps the order of a plain scan: "*" is
    // remembered and "+" answers, unless the character sorts before them.
    bool stuck = false;
    while (i < k.size()) {
      auto c = static_cast<std::uint8_t>(k[i]);
      std::size_t end = select_.NextOne(pos);
      const std::uint8_t* first = labels_.data() + (pos - node);
      const std::uint8_t* last = labels_.data() + (end - node);
      const std::uint8_t* hit = c == '*' || c == '+' ? nullptr : Find(first, last, c);
      const std::uint8_t* stop = hit ? hit : last;
      const std::uint8_t* p = first;
      if (p < stop && *p == '*') {
        stack.push_back({pos, i});
        ++p;
      }
      if (p < stop && *p == '+') return true;
      if (!hit) {
        stuck = true;
        break;
      }
      node = select_.Zeros(pos + static_cast<std::size_t>(hit - first) + 1);
      pos = ListStart(node);
      ++i;
    }
    // A host that ends on a node that ends no text may still be covered by
    // an earlier "*", so that case backtracks too.
    if (!stuck && Leaf(node)) return true;
    // Back to the latest "*": it takes the rest of the current label.
    while (true) {
      if (stack.empty()) return false;
      Cursor cur = stack.back();
      stack.pop_back();
      std::size_t child = select_.Zeros(cur.pos + 1);
      std::size_t dot = k.find('.', cur.index);
      if (dot == std::string_view::npos) {
        if (Leaf(child)) return true;
        continue;
      }
      std::size_t q = ListStart(child);
      std::size_t end = select_.NextOne(q);
      const std::uint8_t* first = labels_.data() + (q - child);
      const std::uint8_t* at = Find(first, first + (end - q), '.');
      if (at == nullptr) continue;
      // Resume at the "." label itself: the labels before it are passed.
      node = child;
      pos = q + static_cast<std::size_t>(at - first);
      i = dot;
      break;
    }
  }
}

std::size_t DomainSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * 8 + labels_.capacity() + select_.MemoryBytes();
}

Result<DomainSetPtr> DomainSet::ReadBin(common::bytes::Reader& r) {
  auto version = r.U8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(ErrVersion());
  std::shared_ptr<DomainSet> set(new DomainSet());
  auto leaves = ReadWords(r);
  if (!leaves) return Fail(leaves.error());
  auto bitmap = ReadWords(r);
  if (!bitmap) return Fail(bitmap.error());
  auto n = r.I64BE();
  if (!n) return Fail(n.error());
  if (*n <= 0 || !r.Fits(*n, 1, kMaxDomainSetArray)) return Fail(ErrLength());
  auto labels = r.Bytes(static_cast<std::size_t>(*n));
  if (!labels) return Fail(labels.error());
  set->leaves_ = std::move(*leaves);
  set->labelBitmap_ = std::move(*bitmap);
  set->labels_.assign(labels->begin(), labels->end());
  set->Index();

  // The look-up trusts the shape: one closing bit per node, one edge (a zero
  // bit with its label) per node but the root.
  std::size_t ones = set->select_.Ones();
  if (ones == 0) return Fail(ErrLength());
  std::size_t last = set->select_.Select1(ones - 1);
  std::size_t zeros = last + 1 - ones;
  if (ones != zeros + 1 || set->labels_.size() < zeros) return Fail(ErrLength());
  return DomainSetPtr(std::move(set));
}

std::string DomainSet::WriteBin() const {
  std::string out;
  out.push_back(1);
  common::bytes::AppendU64BE(out, leaves_.size());
  for (auto w : leaves_) common::bytes::AppendU64BE(out, w);
  common::bytes::AppendU64BE(out, select_.Words());
  for (std::size_t w = 0; w < select_.Words(); ++w) common::bytes::AppendU64BE(out, select_.Word(w));
  common::bytes::AppendU64BE(out, labels_.size());
  out.append(labels_.begin(), labels_.end());
  return out;
}

}  // namespace zentra::component::trie
