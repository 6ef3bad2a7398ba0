/*
 * Creates the shared signal on first call and never deletes it.
 */
#include "app/providers/payment_success.h"

namespace app::providers {

PaymentSuccessNotifier& paymentSuccessNotifierProvider() {
  static auto* instance = new PaymentSuccessNotifier();
  return *instance;
}

}  // namespace app::providers
