// The page of the route "/home": the dashboard over the home frame's objects
// (`homeStartButton`, `homeSubscription`) when the app has handed them in.
// The subscription check runs once the page is up.
import QtQuick
import Quarn.Home

DashboardPage {
    id: home
    readonly property string route: "/home"
    readonly property string title: appLocalizations.dashboard
    readonly property var subscription: typeof homeSubscription !== "undefined" ? homeSubscription : null
    startModel: typeof homeStartButton !== "undefined" ? homeStartButton : null
    subscriptionText: subscription && subscription.statusMessage.length > 0
                      ? subscription.statusMessage
                      : (subscription && subscription.loading ? "…" : "")
    Component.onCompleted: if (subscription) subscription.check()
}
