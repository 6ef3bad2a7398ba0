// The account page's orders sheet: "Orders" over the orders list, with the
// refresh action that runs the list's refresh (a spinner while it runs).
import QtQuick
import QtQuick.Controls
import Quarn.Widgets

CommonScaffold {
    id: sheet
    objectName: "ordersSheet"
    title: appLocalizations.texts.lookup("orders")
    actions: [
        // While the list refreshes: the button disabled, showing a 20 x 20 spinner.
        ToolButton {
            objectName: "ordersRefresh"
            enabled: !orders.controller.refreshing
            text: orders.controller.refreshing ? "" : "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered && !orders.controller.refreshing
            ToolTip.text: appLocalizations.texts.lookup("refresh")
            onClicked: orders.controller.handleRefresh()
            BusyIndicator {
                objectName: "ordersRefreshing"
                anchors.centerIn: parent
                width: 20
                height: 20
                padding: 0
                visible: orders.controller.refreshing
                running: visible
            }
        }
    ]
    OrdersList { id: orders; anchors.fill: parent }
}
