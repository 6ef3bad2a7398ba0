// The red snack bar that tells a subscription is not usable, 3 s, with the
// white "Buy a plan" action that switches the frame to the plans page.
import QtQuick
import Quarn.Kit

QtObject {
    id: alert
    objectName: "subscriptionAlert"
    signal buy()
    function show(t) {
        Snack.showText(t && t.length > 0 ? t : appLocalizations.planError, 3000, "#F44336", true,
                       appLocalizations.buyPlan, () => alert.buy())
    }
}
