// The payment page of one order: the loading view, the error view with
// Retry, or the order card, the payment methods, Pay now and the payment
// instructions. The controller holds every decision; the payment dialog and
// the two questions open over the page.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.PlansKit

CommonScaffold {
    id: page
    objectName: "paymentPage"
    property string tradeNo
    property var couponCode
    property var fullPrice: 0
    property var payablePrice: 0
    property var navigator: null
    pageNavigator: navigator
    readonly property alias controller: ctl
    readonly property alias dialog: dialog
    readonly property bool content: !ctl.loading && ctl.errorText === ""
    title: appLocalizations.texts.lookup("orderPayment")

    PaymentPageController { id: ctl }
    Component.onCompleted: ctl.order = { tradeNo: tradeNo, couponCode: couponCode, fullPrice: fullPrice, payablePrice: payablePrice }
    function nav() { return page.navigator || Kit.navigator }
    Connections {
        target: ctl
        function onOpenDialog(mode, qrSource) { dialog.openWith(mode, qrSource) }
        function onConfirmChangePlan(deduct) { changePlan.deduct = deduct; changePlan.open() }
        function onConfirmCancel() { backCancel.open() }
        function onPopToHome() { const n = page.nav(); if (n) while (n.pop()) {} }
        function onLeave() { const n = page.nav(); if (n) n.pop() }
    }
    // Only the content view asks before an unpaid order is left, and only
    // while it is the page in front: the home frame keeps the page of another
    // item off-screen, whose back action is not this page's to refuse.
    function inFront() {
        for (let p = page.parent; p; p = p.parent)
            if (p.current === false) return false
        return page.visible
    }
    CommonPopScope { willPop: function() { return !page.content || !page.inFront() || ctl.backRequested() } }

    actions: [
        ToolButton {
            objectName: "paymentRefresh"
            enabled: !ctl.refreshing
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: ctl.loading ? appLocalizations.texts.lookup("refresh") : "刷新"
            onClicked: ctl.refresh()
        }
    ]

    BusyIndicator { anchors.centerIn: parent; visible: ctl.loading; running: visible }
    Column {
        visible: !ctl.loading && ctl.errorText !== ""
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 12
        Text { objectName: "paymentError"; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: ctl.errorText; color: page.colors.error }
        Button { anchors.horizontalCenter: parent.horizontalCenter; text: appLocalizations.texts.lookup("retry"); onClicked: ctl.load() }
    }

    Flickable {
        visible: page.content
        anchors.fill: parent
        contentHeight: column.height + 32
        clip: true
        Column {
            id: column
            x: 16; y: 16
            width: parent.width - 32
            spacing: 14
            Rectangle {
                objectName: "orderInfo"
                width: parent.width
                height: info.height + 32
                radius: 16
                color: page.colors.surfaceContainerHigh
                Column {
                    id: info
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    Text { text: appLocalizations.texts.lookup("orderInfo"); font.bold: true; font.pixelSize: 16; color: page.colors.onSurface }
                    Repeater {
                        model: ctl.infoRows
                        delegate: Item {
                            required property var modelData
                            objectName: "row_" + modelData.key
                            width: info.width
                            height: value.height
                            Text { text: modelData.label; color: page.colors.onSurfaceVariant; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                id: value
                                anchors.right: parent.right
                                text: modelData.value
                                font.bold: modelData.role !== "strike"
                                font.strikeout: modelData.role === "strike"
                                opacity: modelData.role === "strike" ? 0.6 : 1
                                color: modelData.role === "green" || modelData.role === "status3" ? "#2E7D32"
                                     : modelData.role === "error" || modelData.role === "status2" ? page.colors.error
                                     : modelData.role === "primary" || modelData.role === "status0" ? page.colors.primary
                                     : page.colors.onSurface
                            }
                        }
                    }
                }
            }
            Text { text: appLocalizations.texts.lookup("selectPaymentMethod"); font.bold: true; font.pixelSize: 16; color: page.colors.onSurface }
            Rectangle {
                visible: ctl.methods.length === 0
                width: parent.width; height: 48; radius: 10
                color: Qt.alpha(page.colors.error, 0.08)
                Text { x: 12; anchors.verticalCenter: parent.verticalCenter; text: "\u24D8  " + appLocalizations.texts.lookup("noPaymentMethod"); color: page.colors.error }
            }
            Repeater {
                model: ctl.methods
                delegate: Rectangle {
                    required property var modelData
                    objectName: "method_" + modelData.id
                    width: column.width
                    height: 64
                    radius: 12
                    color: modelData.selected ? Qt.alpha(page.colors.primary, 0.08) : page.colors.surface
                    border.width: modelData.selected ? 2 : 1
                    border.color: modelData.selected ? page.colors.primary : page.colors.outlineVariant
                    Row {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 12
                        Item {
                            width: 32; height: 32
                            Image { id: icon; anchors.fill: parent; source: modelData.icon; visible: status === Image.Ready; fillMode: Image.PreserveAspectFit }
                            Text { anchors.centerIn: parent; visible: !icon.visible; text: "\u25A4"; font.pixelSize: 24; color: page.colors.primary }
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            Text { text: modelData.name; font.bold: true; color: page.colors.onSurface }
                            Text { visible: modelData.feeText !== ""; text: modelData.feeText; font.pixelSize: 12; color: page.colors.onSurfaceVariant }
                        }
                    }
                    Text { visible: modelData.selected; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "\u2714"; color: page.colors.primary }
                    MouseArea { anchors.fill: parent; onClicked: ctl.selectMethod(modelData.id) }
                }
            }
            Button {
                objectName: "payNow"
                width: parent.width
                height: 48
                enabled: ctl.canPay
                text: ctl.payLabel
                onClicked: ctl.submit()
            }
            Rectangle {
                width: parent.width
                height: instructions.height + 24
                radius: 10
                color: Qt.rgba(0.13, 0.59, 0.95, 0.08)
                Column {
                    id: instructions
                    x: 12; y: 12
                    width: parent.width - 24
                    spacing: 4
                    Text { text: "\u24D8  " + appLocalizations.texts.lookup("paymentInstructions"); font.bold: true; color: page.colors.onSurface }
                    Repeater {
                        model: ["paymentInstructions1", "paymentInstructions2", "paymentInstructions3"]
                        delegate: Text { required property var modelData; width: instructions.width; wrapMode: Text.Wrap; text: appLocalizations.texts.lookup(modelData); color: page.colors.onSurfaceVariant; font.pixelSize: 12 }
                    }
                }
            }
        }
    }

    PaymentDialog { id: dialog; objectName: "paymentDialog"; page: ctl }
    ConfirmDialog {
        id: changePlan
        property bool deduct: false
        objectName: "changePlanDialog"
        title: appLocalizations.texts.lookup("changePlanConfirmTitle")
        text: appLocalizations.texts.lookup(deduct ? "changePlanConfirm" : "changePlanConfirmDesc")
        confirmText: appLocalizations.texts.lookup("confirmChangePlan")
        cancelText: appLocalizations.texts.lookup("cancel")
        onAnswered: yes => { if (yes) ctl.submitConfirmed() }
    }
    ConfirmDialog {
        id: backCancel
        objectName: "backCancelDialog"
        title: appLocalizations.texts.lookup("cancelOrderConfirm")
        text: appLocalizations.texts.lookup("cancelOrderDesc")
        confirmText: appLocalizations.texts.lookup("continueCancel")
        cancelText: appLocalizations.texts.lookup("confirmReturn")
        onAnswered: yes => { if (yes) ctl.cancelSilently() }
    }
}
