/*
 * Cuts rule lines into type, payload, target and parameters, and reads the two known parameter
 * words. ParseRulePayload picks one of three layouts by the upper-cased type: MATCH, kinds whose
 * payload may hold commas, and the rest.
 */
#include "rules/common/base.h"

#include <algorithm>

#include "common/strings/strings.h"

namespace zentra::rules::common {

const Error& ErrPayload() {
  static const Error err("payloadRule error");
  return err;
}

namespace {

namespace strings = zentra::common::strings;

// Strips spaces only, so a leading tab stays part of the type, unlike in SplitTrimmed.
std::string_view TrimSpaces(std::string_view s) { return strings::Trim(s, " "); }

// Expects the type already upper-cased.
bool IsCommaPayloadType(std::string_view t) {
  return t == "NOT" || t == "OR" || t == "AND" || t == "SUB-RULE" || t == "DOMAIN-REGEX" ||
         t == "PROCESS-NAME-REGEX" || t == "PROCESS-PATH-REGEX";
}

}  // namespace

std::vector<std::string> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (const auto& p : strings::Split(s, sep)) {
    out.emplace_back(strings::Trim(p));
  }
  return out;
}

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  const auto pieces = strings::Split(line, ',');
  // These are views, so whatever the result keeps is copied into strings.
  std::vector<std::string_view> parts(pieces.begin(), pieces.end());
  for (auto& p : parts) p = TrimSpaces(p);

  RulePayload r;
  r.type = strings::Upper(parts[0]);
  if (parts.size() == 1) return r;

  // MATCH has no payload: its second piece is the target whatever `needTarget` says, and later
  // pieces are dropped.
  if (r.type == "MATCH") {
    r.target = std::string(parts[1]);
    return r;
  }

  if (IsCommaPayloadType(r.type)) {
    std::size_t end = parts.size();
    // The last piece is the target, since commas before it may belong to the payload.
    if (needTarget) {
      r.target = std::string(parts.back());
      --end;
    }
    // Rejoins trimmed pieces, so spaces beside a comma are lost: "^a{1, 3}" becomes "^a{1,3}".
    for (std::size_t i = 1; i < end; ++i) {
      if (i > 1) r.payload += ',';
      r.payload += parts[i];
    }
    return r;
  }

  r.payload = std::string(parts[1]);
  std::size_t paramsFrom = 2;
  // "DOMAIN,a.com" has no third piece, so its target stays empty.
  if (needTarget && parts.size() > 2) {
    r.target = std::string(parts[2]);
    paramsFrom = 3;
  }
  for (std::size_t i = paramsFrom; i < parts.size(); ++i) r.params.emplace_back(parts[i]);
  return r;
}

RuleParams ParseParams(const std::vector<std::string>& params) {
  RuleParams p;
  p.source = std::find(params.begin(), params.end(), "src") != params.end();
  p.noResolve = p.source || std::find(params.begin(), params.end(), "no-resolve") != params.end();
  return p;
}

}  // namespace zentra::rules::common
