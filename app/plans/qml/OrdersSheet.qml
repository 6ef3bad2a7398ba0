// The account page's orders sheet: "Orders" over the orders list, with the
// refresh action that runs the list's refresh.
import QtQuick
import QtQuick.Controls
import Quarn.Widgets

CommonScaffold {
    id: sheet
    objectName: "ordersSheet"
    title: appLocalizations.texts.lookup("orders")
    actions: [
        ToolButton {
            objectName: "ordersRefresh"
            enabled: !orders.controller.refreshing
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.texts.lookup("refresh")
            onClicked: orders.controller.handleRefresh()
        }
    ]
    OrdersList { id: orders; anchors.fill: parent }
}
