// The orders sheet's list: a spinner while loading, the error with Retry,
// "No order record", or one card per order with its status, period, amount,
// trade number (tap to copy) and times, and Cancel and Pay for an unpaid
// order. Pay opens the payment page on the app's navigator.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.PlansKit

Item {
    id: list
    objectName: "ordersList"
    property var colors: Kit.colors
    readonly property alias controller: ctl
    OrdersListController { id: ctl }
    Component.onCompleted: ctl.fetch()
    Connections {
        target: ctl
        function onPayRequested(order) {
            const nav = Kit.navigator
            if (nav) nav.push("qrc:/qt/qml/Quarn/Plans/PaymentPage.qml", order)
        }
    }
    function roleColor(role) {
        return role === "amber" ? "#FFA000" : role === "primary" ? colors.primary : role === "green" ? "#2E7D32"
             : role === "error" ? colors.error : colors.onSurfaceVariant
    }

    BusyIndicator { anchors.centerIn: parent; visible: ctl.loading; running: visible }
    Column {
        visible: !ctl.loading && ctl.errorText !== ""
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        Text { objectName: "ordersError"; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: ctl.errorText; color: list.colors.error }
        Button { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.texts.lookup("retry"); onClicked: ctl.fetch() }
    }
    Text {
        objectName: "ordersEmpty"
        visible: !ctl.loading && ctl.errorText === "" && ctl.orders.length === 0
        anchors.centerIn: parent
        text: appLocalizations.texts.lookup("noOrderRecord")
        color: list.colors.onSurfaceVariant
    }
    ListView {
        id: view
        objectName: "ordersView"
        visible: !ctl.loading && ctl.errorText === "" && ctl.orders.length > 0
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        clip: true
        model: ctl.orders
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (contentY < -64) ctl.fetch()
        delegate: Rectangle {
            required property var modelData
            required property int index
            objectName: "order_" + index
            width: view.width
            height: lines.height + 24
            radius: 12
            color: list.colors.surfaceContainerHigh
            Column {
                id: lines
                x: 12; y: 12
                width: parent.width - 24
                spacing: 6
                Item {
                    width: parent.width; height: name.height
                    Text { id: name; width: parent.width - status.width - 8; elide: Text.ElideRight; text: modelData.planName; font.bold: true; color: list.colors.onSurface }
                    Text { id: status; objectName: "orderStatus"; anchors.right: parent.right; text: modelData.statusText; color: list.roleColor(modelData.statusRole) }
                }
                Item {
                    width: parent.width; height: amount.height
                    Text { text: modelData.periodText; color: list.colors.onSurfaceVariant }
                    Text { id: amount; anchors.right: parent.right; text: modelData.amountText; font.bold: true; color: list.colors.primary }
                }
                Text {
                    objectName: "orderTradeNo"
                    text: appLocalizations.texts.lookup("tradeNo") + ":" + modelData.tradeNo + "  \u{1F4CB}"
                    color: list.colors.onSurfaceVariant
                    font.pixelSize: 12
                    MouseArea { anchors.fill: parent; onClicked: ctl.copyTradeNo(modelData.tradeNo) }
                }
                Text { text: modelData.createdText; color: list.colors.onSurfaceVariant; font.pixelSize: 12 }
                Text { visible: modelData.paidText !== ""; text: modelData.paidText; color: list.colors.onSurfaceVariant; font.pixelSize: 12 }
                Row {
                    visible: modelData.unpaid
                    anchors.right: parent.right
                    spacing: 8
                    Button {
                        objectName: "orderCancel"
                        flat: true
                        enabled: !modelData.cancelling
                        text: modelData.cancelling ? "" : appLocalizations.texts.lookup("cancel")
                        BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; visible: modelData.cancelling; running: visible }
                        onClicked: ctl.cancel(modelData.tradeNo)
                    }
                    Button { objectName: "orderPay"; highlighted: true; text: appLocalizations.texts.lookup("pay"); onClicked: ctl.pay(modelData.tradeNo) }
                }
            }
        }
    }
}
