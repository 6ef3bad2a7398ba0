#pragma once

// The invite-codes page: the referral figures and the codes of
// "/user/invite/fetch", the creation of a code (at most one press every 3 s
// is sent) and the copy of a code or of the invite link made from it.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <optional>

#include "app/account/account_services.h"
#include "app/models/invite_code.h"

namespace app::account {

class InviteCodePageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(QString inviteCount READ inviteCount NOTIFY changed)
  Q_PROPERTY(QString commissionRate READ commissionRate NOTIFY changed)
  Q_PROPERTY(QString totalCommission READ totalCommission NOTIFY changed)
  Q_PROPERTY(QString pendingCommission READ pendingCommission NOTIFY changed)
  /// [{code, created}] in the panel's order.
  Q_PROPERTY(QVariantList codes READ codes NOTIFY changed)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)

 public:
  /// Fewer codes than this offer the create button.
  static constexpr int kMaxCodes = 10;
  static constexpr std::chrono::seconds kCreateSpacing{3};

  explicit InviteCodePageController(QObject* parent = nullptr);
  explicit InviteCodePageController(AccountServices services, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  bool hasData() const { return data_.has_value(); }
  QString inviteCount() const;
  QString commissionRate() const;
  QString totalCommission() const;
  QString pendingCommission() const;
  QVariantList codes() const { return codes_; }
  bool canCreate() const { return data_ && data_->codes.size() < kMaxCodes; }

  /// Loads codes and figures; also refresh, Retry and pull-to-refresh.
  Q_INVOKABLE void fetchData();
  Q_INVOKABLE void createInviteCode();
  Q_INVOKABLE void copyInviteCode(const QString& code);
  /// The code of row `row` of `codes`, whole (the row shows it cut).
  Q_INVOKABLE void copyInviteCodeAt(int row);

 signals:
  void changed();

 private:
  /// The rows of `codes`, made once per reply.
  QVariantList shownCodes() const;
  /// The figure at `index` of "stat"; 0 when the reply has fewer.
  std::int64_t stat(std::size_t index) const;

  AccountServices s_;
  bool loading_ = true;
  std::optional<QString> errorText_;
  std::optional<models::InviteCodeResponse> data_;
  QVariantList codes_;
  std::optional<std::chrono::milliseconds> lastCreate_;
};

}  // namespace app::account
