// The red bar that tells a subscription is not usable, 3 s, with the white
// "Buy a plan" action that switches the frame to the plans page.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit

Rectangle {
    id: alert
    objectName: "subscriptionAlert"
    property string text
    signal buy()
    function show(t) { text = t; visible = true; hide.restart() }

    visible: false
    width: Math.min(parent ? parent.width - 32 : 500, 560)
    height: Math.max(48, label.implicitHeight + 24)
    radius: 4
    color: "#D32F2F"
    Timer { id: hide; interval: 3000; onTriggered: alert.visible = false }
    Text {
        id: label
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: action.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        text: alert.text.length > 0 ? alert.text : appLocalizations.planError
        color: "white"
        font.pixelSize: 14
    }
    Button {
        id: action
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        flat: true
        text: appLocalizations.buyPlan
        Material.foreground: "white"
        onClicked: { alert.visible = false; alert.buy() }
    }
}
