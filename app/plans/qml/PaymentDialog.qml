// The payment dialog: the QR code to scan (or the error square when none can
// be drawn), or the reminder to finish paying in the browser; the status
// line; "Think again" and "I have paid". It closes itself only on the
// controller's word.
import QtQuick
import QtQuick.Controls
import Quarn.Widgets
import Quarn.PlansKit

CommonDialog {
    id: dialog
    property alias page: ctl.page
    property string qrSource
    readonly property alias controller: ctl
    width: Math.min(parent ? parent.width - 40 : 360, 380)
    closePolicy: Popup.NoAutoClose
    function openWith(mode, source) { ctl.qrMode = mode === "qr"; qrSource = source; open() }

    PaymentDialogController {
        id: ctl
        onCloseRequested: dialog.close()
        onAskCancel: question.open()
    }
    header: Text {
        padding: 20
        text: ctl.qrMode ? "\u25A3  扫码支付" : "\u25A4  " + appLocalizations.texts.lookup("paymentConfirmTitle")
        font.bold: true
        font.pixelSize: 18
        color: dialog.colors.onSurface
    }
    Column {
        width: parent ? parent.width : 300
        spacing: 12
        Rectangle {
            objectName: "qrSquare"
            visible: ctl.qrMode
            anchors.horizontalCenter: parent.horizontalCenter
            width: 220; height: 220
            color: "white"
            Image {
                objectName: "qrImage"
                anchors.fill: parent
                visible: dialog.qrSource !== ""
                source: dialog.qrSource
                sourceSize: Qt.size(220, 220)
                smooth: false
                fillMode: Image.PreserveAspectFit
            }
            Column {
                objectName: "qrError"
                visible: dialog.qrSource === ""
                anchors.centerIn: parent
                spacing: 8
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; font.pixelSize: 40; color: dialog.colors.error }
                Text { text: "二维码生成失败"; color: dialog.colors.error }
            }
        }
        Rectangle {
            visible: !ctl.qrMode
            width: parent.width
            height: hint.height + 24
            radius: 10
            color: Qt.alpha(dialog.colors.primary, 0.08)
            Text { id: hint; x: 12; y: 12; width: parent.width - 24; wrapMode: Text.Wrap; text: "\u24D8  " + appLocalizations.texts.lookup("paymentConfirmDescription"); color: dialog.colors.onSurface }
        }
        Row {
            visible: ctl.checking
            spacing: 8
            BusyIndicator { width: 20; height: 20; running: visible }
            Text { text: appLocalizations.texts.lookup("checkpaymentstatus"); color: dialog.colors.onSurfaceVariant }
        }
        Text {
            visible: !ctl.checking && ctl.qrMode
            width: parent.width
            wrapMode: Text.Wrap
            text: appLocalizations.texts.lookup("scancodetopay")
            color: dialog.colors.onSurfaceVariant
        }
        Text {
            objectName: "statusMessage"
            visible: !ctl.checking && !ctl.qrMode && ctl.statusMessage !== ""
            text: "\u24D8  " + ctl.statusMessage
            color: dialog.colors.onSurface
        }
    }
    actions: [
        Button { objectName: "thinkAgain"; enabled: !ctl.checking; text: appLocalizations.texts.lookup("thinkAgain"); flat: true; onClicked: ctl.thinkAgain() },
        Button { objectName: "iHavePaid"; enabled: !ctl.checking; text: appLocalizations.texts.lookup("iHavePaid"); highlighted: true; onClicked: ctl.confirmPaid() }
    ]
    // Over the window, centred there with its own width, not inside this dialog.
    ConfirmDialog {
        id: question
        objectName: "cancelQuestion"
        parent: Overlay.overlay
        title: appLocalizations.texts.lookup("cancelOrderConfirm")
        text: appLocalizations.texts.lookup("cancelOrderDesc")
        confirmText: appLocalizations.texts.lookup("continueCancel")
        cancelText: appLocalizations.texts.lookup("confirmReturn")
        onAnswered: yes => { if (yes) ctl.continueCancel() }
    }
}
