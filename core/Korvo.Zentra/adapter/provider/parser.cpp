/*
 * Builds a reusable parser that turns the text of a proxy list into proxy objects.
 * NewProxiesParser compiles the patterns and rename rules once into a ParserState, so a bad
 * pattern fails there and not at the first list. Each call of the returned function then runs
 * Parse: ReadEntries yields a list of maps, the type and name patterns select entries,
 * ApplyOverride edits the selected map in place, and ParseProxy builds the proxy from it. The
 * first error ends the call and discards what was built so far.
 */
#include "adapter/provider/parser.h"

// Must precede the include: PCRE2 maps its generic names, such as pcre2_compile, to the library of
// this code unit width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <unordered_set>

#include "adapter/parser.h"
#include "common/convert/v2ray.h"
#include "common/strings/strings.h"
#include "common/structure/fields.h"
#include "common/value/value.h"

namespace zentra::adapter::provider {

namespace structure = common::structure;
using common::strings::EqualFold;
using common::strings::Split;
using common::value::List;
using common::value::Map;
using common::value::Value;

// The table is a function-local static: built on the first call, with a reference that stays valid
// afterwards.
const structure::FieldTable<OverrideProxyNameSchema>& OverrideProxyNameSchema::Fields() {
  static const structure::FieldTable<OverrideProxyNameSchema> t{
      structure::F<&OverrideProxyNameSchema::Pattern>("Pattern", {{"provider", "pattern"}}),
      structure::F<&OverrideProxyNameSchema::Target>("Target", {{"provider", "target"}}),
  };
  return t;
}

// ApplyOverride spells the option keys out again, so a new option needs a row here and a line
// there.
const structure::FieldTable<OverrideSchema>& OverrideSchema::Fields() {
  static const structure::FieldTable<OverrideSchema> t{
      structure::F<&OverrideSchema::TFO>("TFO", {{"provider", "tfo,omitempty"}}),
      structure::F<&OverrideSchema::MPTcp>("MPTcp", {{"provider", "mptcp,omitempty"}}),
      structure::F<&OverrideSchema::UDP>("UDP", {{"provider", "udp,omitempty"}}),
      structure::F<&OverrideSchema::UDPOverTCP>("UDPOverTCP", {{"provider", "udp-over-tcp,omitempty"}}),
      structure::F<&OverrideSchema::Up>("Up", {{"provider", "up,omitempty"}}),
      structure::F<&OverrideSchema::Down>("Down", {{"provider", "down,omitempty"}}),
      structure::F<&OverrideSchema::DialerProxy>("DialerProxy", {{"provider", "dialer-proxy,omitempty"}}),
      structure::F<&OverrideSchema::SkipCertVerify>("SkipCertVerify", {{"provider", "skip-cert-verify,omitempty"}}),
      structure::F<&OverrideSchema::Interface>("Interface", {{"provider", "interface-name,omitempty"}}),
      structure::F<&OverrideSchema::RoutingMark>("RoutingMark", {{"provider", "routing-mark,omitempty"}}),
      structure::F<&OverrideSchema::IPVersion>("IPVersion", {{"provider", "ip-version,omitempty"}}),
      structure::F<&OverrideSchema::AdditionalPrefix>("AdditionalPrefix",
                                                       {{"provider", "additional-prefix,omitempty"}}),
      structure::F<&OverrideSchema::AdditionalSuffix>("AdditionalSuffix",
                                                       {{"provider", "additional-suffix,omitempty"}}),
      structure::F<&OverrideSchema::ProxyName>("ProxyName", {{"provider", "proxy-name,omitempty"}}),
  };
  return t;
}

namespace {

// Bounds of one replacement search, as for the rule patterns.
constexpr std::uint32_t kMatchLimit = 100000;
constexpr std::uint32_t kDepthLimit = 1000;

// A compiled "proxy-name" rule: global substitution on the backtracking
// engine under match limits.
class NameRewrite {
 public:
  static Result<NameRewrite> Compile(const OverrideProxyNameSchema& rule) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.Pattern.data()), rule.Pattern.size(),
                                   PCRE2_UTF, &code, &offset, nullptr);
    if (!re) return Fail(Errorf("invalid proxy-name pattern `{}`: {}", rule.Pattern, Message(code)));
    NameRewrite out;
    out.code_.reset(re, pcre2_code_free);
    out.context_.reset(pcre2_match_context_create(nullptr), pcre2_match_context_free);
    // A search that exceeds either limit makes the substitution return an error, so a costly
    // pattern fails the parse instead of stalling it.
    pcre2_set_match_limit(out.context_.get(), kMatchLimit);
    pcre2_set_depth_limit(out.context_.get(), kDepthLimit);
    out.target_ = rule.Target;
    return out;
  }

  // Rewrites every match in `name`. With PCRE2_UTF set, a name that is not valid UTF-8 is an
  // error, and so is a target that refers to a group the pattern lacks.
  Result<std::string> Apply(const std::string& name) const {
    // A first guess at the size: "HK 1" with the target "Hong Kong $1" gets 4 * 2 + 12 + 16 = 36
    // bytes.
    std::string out(name.size() * 2 + target_.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Reset on each attempt, since the call reads the buffer size from `len` and writes the
      // result's length back.
      PCRE2_SIZE len = out.size();
      const int rc = pcre2_substitute(
          code_.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, context_.get(),
          reinterpret_cast<PCRE2_SPTR>(target_.data()), target_.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()),
          &len);
      if (rc >= 0) {
        out.resize(len);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return Fail(Error(Message(rc)));
      // With the overflow-length flag, `len` now holds the size needed, including the closing
      // zero, so the second attempt has room.
      out.assign(len, '\0');
    }
    return Fail(Error("replacement too long"));
  }

 private:
  // A negative count means an unknown code or a buffer too short for the text; both read as
  // "unknown error".
  static std::string Message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    return n < 0 ? "unknown error" : std::string(reinterpret_cast<const char*>(buf), n);
  }

  // Shared ownership lets a NameRewrite be copied or moved while the compiled pattern is freed
  // once, with the last owner.
  std::shared_ptr<pcre2_code> code_;
  std::shared_ptr<pcre2_match_context> context_;
  std::string target_;
};

struct ParserState {
  std::vector<std::string> exclude_types;
  std::vector<rules::common::Regex> exclude_regs;
  std::vector<rules::common::Regex> filter_regs;  // one empty pattern for an empty filter
  std::string filter;
  std::string dialer_proxy;
  OverrideSchema override;
  std::vector<NameRewrite> rewrites;
};

// Splits `text` at backquotes and compiles each piece on its own; one bad piece fails the whole
// set. `what` only names the option in the error.
Result<std::vector<rules::common::Regex>> CompileAll(const std::string& text, std::string_view what) {
  std::vector<rules::common::Regex> out;
  for (const auto& piece : Split(text, '`')) {
    auto r = rules::common::Regex::Compile(piece, false);
    if (!r) return Fail(Errorf("invalid {} regex: {}", what, r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// The entries of one content: the YAML "proxies" list, or the converted
// share links when the content is no YAML document of a map (a base64 body
// reads as a YAML scalar).
Result<List> ReadEntries(std::string_view content) {
  common::value::ScalarTexts texts;
  auto doc = common::value::ParseYAML(content, texts);
  // Entries keep what the list wrote: `password: 1.50` stays that text.
  if (doc) common::structure::KeepWrittenTexts(*doc, texts);
  Map* root = doc ? doc->Get<Map>() : nullptr;
  // A null document, such as empty content, is not tried as share links; it falls through to the
  // missing `proxies` error. Any other document without a map at its root, and any YAML error,
  // goes to the link converter.
  if (!root && !(doc && doc->IsNull())) {
    // Kept until the converter has failed too, so the user sees both reasons.
    const Error yaml_error =
        doc ? Errorf("yaml: cannot read a {} as the list document", doc->KindName()) : doc.error();
    auto links = common::convert::ConvertsV2Ray(content);
    if (!links) return Fail(Errorf("{}, {}", yaml_error, links.error()));
    List out;
    out.reserve(links->size());
    for (auto& m : *links) out.emplace_back(std::move(m));
    return out;
  }
  // A missing key, `proxies:` without a value and a value that is no list all end in the same
  // error. An empty list passes here and is refused at the end of Parse.
  Value* proxies = root ? root->Find("proxies") : nullptr;
  List* list = proxies ? proxies->Get<List>() : nullptr;
  if (!list) return Fail(Error("file must have a `proxies` field"));
  return std::move(*list);
}

// Writes the present overrides into `entry` and leaves the other options alone. The entry must
// have a text "name", which Parse has checked, because the lookup below is not guarded.
Result<void> ApplyOverride(const ParserState& s, Map& entry) {
  const OverrideSchema& o = s.override;
  if (o.TFO) entry.Set("tfo", *o.TFO);
  if (o.MPTcp) entry.Set("mptcp", *o.MPTcp);
  if (o.UDP) entry.Set("udp", *o.UDP);
  if (o.UDPOverTCP) entry.Set("udp-over-tcp", *o.UDPOverTCP);
  if (o.Up) entry.Set("up", *o.Up);
  if (o.Down) entry.Set("down", *o.Down);
  // Runs after Parse has set the provider's own dialer proxy, so this value wins when both are
  // given.
  if (o.DialerProxy) entry.Set("dialer-proxy", *o.DialerProxy);
  if (o.SkipCertVerify) entry.Set("skip-cert-verify", *o.SkipCertVerify);
  if (o.Interface) entry.Set("interface-name", *o.Interface);
  if (o.RoutingMark) entry.Set("routing-mark", *o.RoutingMark);
  if (o.IPVersion) entry.Set("ip-version", *o.IPVersion);
  if (o.AdditionalPrefix || o.AdditionalSuffix || !s.rewrites.empty()) {
    const std::string* current = entry.Find("name")->Get<std::string>();
    std::string name = o.AdditionalPrefix.value_or("") + *current + o.AdditionalSuffix.value_or("");
    // Rules run in order, each on the result of the one before, with the prefix and suffix already
    // attached. "HK 1" becomes "[P] HK 1 (S)", then "[P] Hong Kong 1 (S)" by `HK (\d)`, then
    // "[P]_Hong_Kong_1_(S)" by `\s+`.
    for (const auto& rw : s.rewrites) {
      auto r = rw.Apply(name);
      if (!r) return Fail(Errorf("proxy name replace error: {}", r.error()));
      name = std::move(*r);
    }
    entry.Set("name", std::move(name));
  }
  return {};
}

Result<std::vector<constant::ProxyPtr>> Parse(const ParserState& s, std::string_view content) {
  // Checked before any reading, so an oversized body costs no YAML parse.
  if (content.size() > kMaxListBytes)
    return Fail(Errorf("proxy list of {} bytes is over the limit of {} bytes", content.size(), kMaxListBytes));
  auto entries = ReadEntries(content);
  if (!entries) return Fail(entries.error());
  if (entries->size() > kMaxListEntries)
    return Fail(Errorf("proxy list of {} entries is over the limit of {} entries", entries->size(), kMaxListEntries));

  std::vector<constant::ProxyPtr> result;
  std::unordered_set<std::string> seen;
  // The filters form the outer loop, so their order ranks the result: "JP`HK" puts the JP entries
  // first even where the list has them last.
  for (const auto& filter_reg : s.filter_regs) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      Map* entry = (*entries)[i].Get<Map>();
      if (!entry) continue;
      if (!s.exclude_types.empty()) {
        const Value* type = entry->Find("type");
        const std::string* text = type ? type->Get<std::string>() : nullptr;
        // With an exclude-type set, an entry without a text type is dropped quietly; without one
        // it reaches ParseProxy and can fail the list.
        if (!text) continue;
        bool excluded = false;
        for (const auto& t : s.exclude_types) excluded = excluded || EqualFold(*text, t);
        if (excluded) continue;
      }
      const Value* name_value = entry->Find("name");
      const std::string* name_text = name_value ? name_value->Get<std::string>() : nullptr;
      if (!name_text) continue;
      bool excluded = false;
      for (const auto& re : s.exclude_regs) excluded = excluded || re.Search(*name_text);
      if (excluded) continue;
      // An empty filter accepts every name, and its single empty pattern serves only to run the
      // loop once.
      if (!s.filter.empty() && !filter_reg.Search(*name_text)) continue;
      // A later entry written with the name of an accepted one is dropped, so the first wins.
      if (seen.contains(*name_text)) continue;
      // Copied now, because `name_text` points into the entry and the override may replace that
      // string.
      std::string name = *name_text;

      if (!s.dialer_proxy.empty()) entry->Set("dialer-proxy", s.dialer_proxy);
      if (auto r = ApplyOverride(s, *entry); !r) return Fail(r.error());
      auto proxy = ParseProxy(*entry);
      // `i` is the place in the list as read, counted from 0 with skipped entries included.
      if (!proxy) return Fail(Errorf("proxy {} error: {}", i, proxy.error()));
      seen.insert(std::move(name));
      result.push_back(std::move(*proxy));
    }
  }
  // A successful parse therefore gives at least one proxy. The second message also covers a list
  // that the exclusions emptied.
  if (result.empty()) {
    if (!s.filter.empty()) return Fail(Error("doesn't match any proxy, please check your filter"));
    return Fail(Error("file doesn't have any proxy"));
  }
  return result;
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(const std::string& filter, const std::string& excludeFilter,
                                       const std::string& excludeType, const std::string& dialerProxy,
                                       const OverrideSchema& override) {
  auto s = std::make_shared<ParserState>();
  // Types are compared as plain text ignoring case, not as patterns.
  if (!excludeType.empty()) s->exclude_types = Split(excludeType, '|');
  if (!excludeFilter.empty()) {
    auto r = CompileAll(excludeFilter, "excludeFilter");
    if (!r) return Fail(r.error());
    s->exclude_regs = std::move(*r);
  }
  // Compiled even when empty, since Parse makes one pass per pattern and would select nothing
  // without one.
  auto filters = CompileAll(filter, "filter");
  if (!filters) return Fail(filters.error());
  s->filter_regs = std::move(*filters);
  s->filter = filter;
  s->dialer_proxy = dialerProxy;
  s->override = override;
  if (override.ProxyName)
    for (const auto& rule : *override.ProxyName) {
      auto rw = NameRewrite::Compile(rule);
      if (!rw) return Fail(rw.error());
      s->rewrites.push_back(std::move(*rw));
    }
  // Copies of the returned function share one state, which stays alive with them and which Parse
  // only reads.
  return ProxiesParser([s](std::string_view content) { return Parse(*s, content); });
}

}  // namespace zentra::adapter::provider
