// The chat pages' app bar: a back arrow, the title and an optional refresh action.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Rectangle {
    id: bar
    property bool refreshAction: false
    signal back()
    signal refresh()
    height: 56
    color: Kit.colors.surface
    ToolButton {
        id: backButton
        objectName: "chatBack"
        anchors.verticalCenter: parent.verticalCenter
        x: 4
        text: "\u2190"
        font.pixelSize: 22
        onClicked: bar.back()
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: backButton.right
        anchors.leftMargin: 4
        text: appLocalizations.onlineCustomerService
        color: Kit.colors.onSurface
        font.pixelSize: 20
    }
    ToolButton {
        objectName: "chatRefresh"
        visible: bar.refreshAction
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        anchors.rightMargin: 4
        text: "\u21BB"
        font.pixelSize: 22
        onClicked: bar.refresh()
    }
}
