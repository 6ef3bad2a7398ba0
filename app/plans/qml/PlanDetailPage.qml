// The plan detail page: the header, the grid of price periods, the notice
// of the chosen period, the coupon field, the summary and Buy now at the
// bottom. The controller holds every decision; an order that comes opens the
// payment page on the same navigator.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.PlansKit

CommonScaffold {
    id: page
    objectName: "planDetailPage"
    property var plan: ({})
    property bool refreshBusy: false
    // The navigator that opened the page; the payment page opens on it too.
    property var navigator: null
    pageNavigator: navigator
    readonly property alias controller: ctl
    title: appLocalizations.texts.lookup("planDetail")

    PlanDetailController { id: ctl; plan: page.plan }
    Component.onCompleted: ctl.start()
    Connections {
        target: ctl
        function onPaymentReady(order) {
            const nav = page.navigator || Kit.navigator
            if (nav) { const props = order; props.navigator = nav; nav.push("qrc:/qt/qml/Quarn/Plans/PaymentPage.qml", props) }
        }
    }
    Timer { id: refreshGap; interval: 1500; onTriggered: page.refreshBusy = false }
    actions: [
        ToolButton {
            objectName: "planDetailRefresh"
            enabled: !page.refreshBusy
            text: "\u21BB"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: appLocalizations.texts.lookup("refresh")
            onClicked: { page.refreshBusy = true; refreshGap.restart(); ctl.refresh() }
        }
    ]

    Flickable {
        anchors.fill: parent
        anchors.bottomMargin: buyBar.height
        contentHeight: column.height + 32
        clip: true
        Column {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 14

            Rectangle {
                width: parent.width
                height: header.height + 32
                radius: 16
                color: page.colors.primaryContainer
                Column {
                    id: header
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 6
                    Text { objectName: "planName"; text: ctl.name; font.pixelSize: 22; font.bold: true; color: page.colors.onSurface }
                    Text { objectName: "planFacts"; text: ctl.factsLine; color: page.colors.onSurfaceVariant; width: parent.width; wrapMode: Text.Wrap }
                }
            }

            Text { text: appLocalizations.texts.lookup("selectPricePeriod"); font.bold: true; font.pixelSize: 16; color: page.colors.onSurface }
            Grid {
                id: grid
                objectName: "priceGrid"
                columns: page.width > 600 ? 3 : 2
                spacing: 10
                width: parent.width
                Repeater {
                    model: ctl.options
                    delegate: Rectangle {
                        required property var modelData
                        readonly property bool reset: modelData.type === "reset_price"
                        objectName: "price_" + modelData.type
                        width: (grid.width - (grid.columns - 1) * 10) / grid.columns
                        height: 100
                        radius: 12
                        color: modelData.selected ? page.colors.primaryContainer : page.colors.surface
                        border.width: reset ? 2 : 1
                        border.color: reset ? page.colors.secondary : page.colors.outlineVariant
                        Column {
                            x: 12; y: 10
                            width: parent.width - 24
                            spacing: 4
                            Row {
                                spacing: 6
                                Text {
                                    text: modelData.period
                                    font.bold: true
                                    color: reset && !modelData.selected ? page.colors.secondary : page.colors.onSurface
                                }
                                Text { visible: modelData.selected; text: "\u2714"; color: page.colors.primary }
                                Text { visible: reset && !modelData.selected && !modelData.isLoading; text: "\u21BB"; color: page.colors.secondary }
                                BusyIndicator { visible: modelData.isLoading; running: visible; width: 16; height: 16 }
                            }
                            Text {
                                visible: reset
                                text: modelData.isLoading ? "检查资格中..." : "重置流量"
                                font.pixelSize: 11
                                color: page.colors.secondary
                            }
                            Text {
                                visible: modelData.isLoading
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                text: "验证中..."
                                color: page.colors.onSurfaceVariant
                            }
                            Text {
                                visible: !modelData.isLoading
                                text: modelData.discounted ? modelData.discountedText : modelData.priceText + "  " + modelData.note
                                font.bold: true
                                color: page.colors.primary
                            }
                            Row {
                                visible: !modelData.isLoading && modelData.discounted
                                spacing: 6
                                Text { text: modelData.priceText; font.strikeout: true; color: page.colors.error; font.pixelSize: 12 }
                                Text { text: modelData.note; color: page.colors.onSurfaceVariant; font.pixelSize: 12 }
                            }
                        }
                        MouseArea { anchors.fill: parent; enabled: !modelData.isLoading; onClicked: ctl.select(modelData.type) }
                    }
                }
            }

            Rectangle {
                objectName: "planNotice"
                visible: ctl.notice !== ""
                width: parent.width
                height: noticeText.height + 24
                radius: 10
                color: ctl.notice === "reset" ? Qt.alpha(page.colors.secondary, 0.12) : Qt.rgba(0.13, 0.59, 0.95, 0.10)
                Text {
                    id: noticeText
                    x: 12; y: 12
                    width: parent.width - 24
                    wrapMode: Text.Wrap
                    color: page.colors.onSurface
                    text: "\u24D8  " + appLocalizations.texts.lookup(ctl.notice === "reset" ? "resetPackageNotice" : "renewalTrafficNotice")
                }
            }

            Text { text: appLocalizations.texts.lookup("useCoupon"); font.bold: true; font.pixelSize: 16; color: page.colors.onSurface }
            Row {
                width: parent.width
                spacing: 10
                Column {
                    width: parent.width - check.width - 10
                    TextField {
                        objectName: "couponField"
                        width: parent.width
                        placeholderText: appLocalizations.texts.lookup("couponCodeInput")
                        text: ctl.couponText
                        onTextEdited: ctl.couponText = text
                    }
                    Text { objectName: "couponError"; visible: ctl.couponError !== ""; text: ctl.couponError; color: page.colors.error; font.pixelSize: 12 }
                }
                Button {
                    id: check
                    objectName: "couponCheck"
                    enabled: !ctl.checking
                    text: ctl.checking ? "" : appLocalizations.texts.lookup("check")
                    BusyIndicator { anchors.centerIn: parent; width: 20; height: 20; visible: ctl.checking; running: visible }
                    onClicked: ctl.checkCoupon()
                }
            }
            Rectangle {
                objectName: "couponBox"
                visible: ctl.hasCoupon
                width: parent.width
                height: 56
                radius: 10
                color: Qt.alpha(page.colors.primary, 0.08)
                Row {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    Text { text: "\u2605"; color: page.colors.primary; font.pixelSize: 20; anchors.verticalCenter: parent.verticalCenter }
                    Column {
                        Text { text: ctl.couponName; font.bold: true; color: page.colors.primary }
                        Text { text: appLocalizations.texts.lookup("sale") + ": " + ctl.couponDescription; color: page.colors.primary }
                    }
                }
            }

            Rectangle {
                objectName: "summaryCard"
                visible: ctl.hasSelection
                width: parent.width
                height: summary.height + 32
                radius: 16
                color: page.colors.surfaceContainerHigh
                Column {
                    id: summary
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    Text { text: appLocalizations.texts.lookup("paymentTotal"); font.bold: true; font.pixelSize: 16; color: page.colors.onSurface }
                    SummaryRow { label: "packagePeriod"; value: ctl.summary.periodText || ""; bold: true }
                    SummaryRow {
                        label: "originalPrice"; value: ctl.summary.originalText || ""
                        bold: !ctl.hasCoupon; strike: ctl.hasCoupon
                        valueColor: ctl.hasCoupon ? Qt.alpha(page.colors.onSurface, 0.7) : page.colors.onSurface
                    }
                    SummaryRow { visible: ctl.hasCoupon; label: "sale"; value: ctl.summary.saleText || ""; bold: true; valueColor: page.colors.error }
                    SummaryRow { visible: ctl.hasCoupon; label: "saleBack"; value: ctl.summary.saleBackText || ""; bold: true; valueColor: page.colors.primary }
                    Rectangle { width: parent.width; height: 1; color: page.colors.outlineVariant }
                    SummaryRow { objectName: "amountToPay"; label: "amountToPay"; value: ctl.summary.amountText || ""; bold: true; title: true; valueColor: page.colors.primary }
                }
            }
        }
    }

    Rectangle {
        id: buyBar
        anchors.bottom: parent.bottom
        width: parent.width
        height: 72
        color: page.colors.surface
        Button {
            objectName: "buyNow"
            anchors.fill: parent
            anchors.margins: 12
            enabled: ctl.hasSelection && !ctl.buying
            text: ctl.buying ? "" : appLocalizations.texts.lookup("buyNow")
            BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; visible: ctl.buying; running: visible }
            onClicked: ctl.buyNow()
        }
    }

    component SummaryRow: Item {
        property string label
        property string value
        property bool bold: false
        property bool strike: false
        property bool title: false
        property color valueColor: page.colors.onSurface
        width: parent ? parent.width : 0
        height: Math.max(l.height, v.height)
        Text { id: l; anchors.verticalCenter: parent.verticalCenter; text: appLocalizations.texts.lookup(parent.label) + ":"; color: page.colors.onSurfaceVariant }
        Text {
            id: v
            anchors.right: parent.right
            text: parent.value
            font.bold: parent.bold
            font.strikeout: parent.strike
            font.pixelSize: parent.title ? 18 : 14
            color: parent.valueColor
        }
    }
}
