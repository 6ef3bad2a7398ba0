// The page of the route "/home": the home frame over the app's objects
// (`homeFrame`, `homeStartButton`, `homeSubscription`, `homeProxies`,
// `homeNotices`) when the app has handed them in; without a frame the page
// area stays empty. The subscription check runs once the page is up, and
// again after a payment while it stays.
import QtQuick
import Quarn.Home

HomeFrame {
    id: home
    readonly property string route: "/home"
    readonly property string title: appLocalizations.dashboard
    frame: typeof homeFrame !== "undefined" ? homeFrame : null
    subscription: typeof homeSubscription !== "undefined" ? homeSubscription : null
    startModel: typeof homeStartButton !== "undefined" ? homeStartButton : null
    proxies: typeof homeProxies !== "undefined" ? homeProxies : null
    notices: typeof homeNotices !== "undefined" ? homeNotices : null
    // Each frame runs its own check; one torn down stops its check's later
    // steps. The page of the last sign-in can go after the next one's came:
    // its tear-down names its own frame.
    property int checkFrame: 0
    Component.onCompleted: if (subscription) checkFrame = subscription.mount()
    Component.onDestruction: if (subscription) subscription.tearDown(checkFrame)
}
