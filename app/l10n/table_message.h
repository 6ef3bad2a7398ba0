#pragma once

// A message made of a text of the message tables and a detail from elsewhere
// (the panel's or the system's own words). It keeps the key and the detail
// and reads the table's text each time it is shown, so that a message already
// on screen turns with a language switch.

#include <QString>

#include <optional>

#include "app/l10n/app_localizations.h"

namespace app::l10n {

struct TableMessage {
  QString key;     // the table's text; empty: the detail alone
  QString joiner;  // between the table's text and the detail
  QString detail;

  QString text() const { return key.isEmpty() ? detail : appLocalizations().lookup(key) + joiner + detail; }
};

inline QString textOf(const std::optional<TableMessage>& m) { return m ? m->text() : QString(); }

}  // namespace app::l10n
