// A page whose screen is not built yet: its title and an empty state. As a
// screen pushed on a page navigator it has a back arrow that closes it.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Rectangle {
    id: page
    objectName: "emptyPage"
    property string title
    property var navigator: null
    property var colors: Kit.colors
    color: colors.surface

    Item {
        id: header
        width: parent.width
        height: 56
        ToolButton {
            id: backButton
            objectName: "emptyBack"
            visible: page.navigator !== null
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            text: "\u2190"
            font.pixelSize: 20
            onClicked: page.navigator.pop()
        }
        Text {
            anchors.left: backButton.visible ? backButton.right : parent.left
            anchors.leftMargin: backButton.visible ? 4 : 16
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: page.title
            elide: Text.ElideRight
            color: page.colors.onSurface
            font: Kit.textTheme.titleLarge
        }
    }
    NullStatus {
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        label: appLocalizations.noData
    }
    // A pushed screen takes the taps of the page below it.
    MouseArea { anchors.fill: parent; z: -1 }
}
