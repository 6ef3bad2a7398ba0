/*
 * Turns property changes and scroll reports into requests to move a list to its end. The setters
 * feed `rebuilt`, where the shared `state_` picks the action, and `tryToEnd` measures the
 * flickable one event-loop turn later. A move begun by enabling is ended through `moveFinished`,
 * called by the view or, with nothing to move, from here.
 */
#include "app/widgets/scroll_to_end.h"

#include <QTimer>

namespace app::widgets {

void ScrollToEndState::setFlickable(QQuickItem* f) {
  if (f == flickable_) return;
  flickable_ = f;
  emit changed();
}

void ScrollToEndState::setEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  emit changed();
  rebuilt(false);
}

void ScrollToEndState::setDataList(const QVariantList& data) {
  const bool differs = data != data_;
  data_ = data;
  if (differs) emit changed();
  rebuilt(differs);
}

void ScrollToEndState::rebuilt(bool dataChanged) {
  switch (state_.rebuilt(enabled_, dataChanged)) {
    case common::ScrollToEnd::Action::none:
      return;
    case common::ScrollToEnd::Action::moveAtOnce:
      tryToEnd(true);
      return;
    case common::ScrollToEnd::Action::moveIfChanged:
      tryToEnd(false);
      return;
  }
}

void ScrollToEndState::tryToEnd(bool fromEnabling) {
  if (fromEnabling) {
    state_.moveStarted();
    emit movingChanged();
  }
  // After the next frame, when the list has its new extent.
  QTimer::singleShot(0, this, [this, fromEnabling] {
    std::optional<double> pixels;
    double maxExtent = 0;
    if (flickable_) {
      pixels = flickable_->property("contentY").toDouble();
      maxExtent = std::max(0.0, flickable_->property("contentHeight").toDouble() - flickable_->height());
    }
    if (common::ScrollToEnd::needsMove(pixels, maxExtent)) {
      emit moveRequested(maxExtent);
    } else if (fromEnabling) {
      // No request went out, so no end report would follow and `moving` would stay set.
      moveFinished();
    }
  });
}

void ScrollToEndState::userScrolled() {
  if (state_.userScrolled()) emit cancelled();
}

void ScrollToEndState::moveFinished() {
  // Moves for new data skip `moveStarted`, so their end report normally stops here without a
  // signal.
  if (!state_.moving()) return;
  state_.moveFinished();
  emit movingChanged();
}

}  // namespace app::widgets
