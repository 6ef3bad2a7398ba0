/*
 * Holds a proxy group's shared settings with their defaults, so that an option absent from the
 * entry keeps the value given here.
 */
#pragma once
// The options every proxy group entry shares.

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/structure.h"

namespace zentra::config {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  std::int64_t Interval = 0;
  std::int64_t TestTimeout = 0;
  std::int64_t MaxFailedTimes = 0;
  // Of the switches, this one alone starts as true, so it has to be turned off explicitly.
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  // Returned by reference, so callers read one shared table instead of a copy.
  static const common::structure::FieldTable<GroupCommonOption>& Fields();
};

}  // namespace zentra::config
