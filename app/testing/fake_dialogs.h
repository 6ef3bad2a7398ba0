#pragma once

// A dialog service that records each dialog and answers with what the test set.

#include <vector>

#include "app/common/dialog_service.h"

namespace app::testing {

class FakeDialogService final : public common::DialogService {
 public:
  QFuture<std::optional<bool>> showMessage(const common::MessageDialog& dialog) override {
    shown.push_back(dialog);
    return QtFuture::makeReadyFuture(answer);
  }
  QFuture<std::optional<bool>> showUpdate(const common::UpdateDialog& dialog) override {
    updates.push_back(dialog);
    return QtFuture::makeReadyFuture(answer);
  }
  std::vector<common::MessageDialog> shown;
  std::vector<common::UpdateDialog> updates;
  std::optional<bool> answer;  // none: dismissed
};

}  // namespace app::testing
