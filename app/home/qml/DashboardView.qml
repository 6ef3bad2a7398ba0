// The dashboard as a page of the home frame: its app bar ("Home", the
// notices button, which opens the notices screen on the page's navigator,
// and the edit toggle) over the dashboard. Each showing of it runs the
// notice pop-up's check.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonScaffold {
    id: view
    property var frame: null
    property alias dashboard: dashboard
    property var notices: null
    signal subscriptionAlert(string text)
    signal openProxies()
    title: appLocalizations.dashboard
    actions: [
        ToolButton {
            objectName: "noticesButton"
            width: 40
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.noticeCenter
            contentItem: Item {
                NoticeBell {
                    anchors.centerIn: parent
                    width: 20; height: 20
                    color: Kit.colors.onSurfaceVariant
                }
            }
            visible: !dashboard.editing
            onClicked: {
                const nav = view.frame ? view.frame.navigatorFor("dashboard") : null
                if (nav) nav.push(Qt.resolvedUrl("EmptyPage.qml"), { title: appLocalizations.noticeCenter, navigator: nav })
            }
        },
        // The edit toggle: a pencil, or the save mark while editing. The order
        // is stored at every change of the grid, so leaving only switches back.
        ToolButton {
            objectName: "editButton"
            width: 40
            text: dashboard.editing ? "\u2713" : "\u270E"
            font.pixelSize: 18
            onClicked: dashboard.editing = !dashboard.editing
        }
    ]
    // A back request while editing leaves edit mode and stays on the page.
    CommonPopScope {
        willPop: function() {
            if (!dashboard.editing) return true
            dashboard.editing = false
            return false
        }
    }
    Loader { active: dashboard.editing; sourceComponent: SystemBackBlock {} }
    DashboardPage {
        id: dashboard
        anchors.fill: parent
    }
    Connections {
        target: dashboard
        function onOrderChanged(names) { if (view.frame) view.frame.storeDashboardCards(names) }
        function onSubscriptionAlert(text) { view.subscriptionAlert(text) }
        function onOpenProxies() { view.openProxies() }
    }
    Component.onCompleted: if (notices) notices.watch(view)
}
