/*
 * Keeps the journal's names in one process-wide list under a mutex, so all Journal objects record
 * into and drain the same entries.
 */
#include "common/slot/slot.h"

#include <deque>
#include <mutex>

namespace zentra::common::slot {
namespace {

std::mutex g_journal_mu;
std::deque<std::string> g_journal;

}  // namespace

void Journal::Record(std::string_view name) {
  std::lock_guard lock(g_journal_mu);
  // At 4096 names the oldest makes room for the new one.
  if (g_journal.size() == kCap) g_journal.pop_front();
  g_journal.emplace_back(name);
}

std::vector<std::string> Journal::Take() {
  std::lock_guard lock(g_journal_mu);
  std::vector<std::string> out(g_journal.begin(), g_journal.end());
  g_journal.clear();
  return out;
}

Journal& CallJournal() {
  static Journal journal;
  return journal;
}

}  // namespace zentra::common::slot
