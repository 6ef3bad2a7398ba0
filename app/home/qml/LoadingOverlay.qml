// Laid over the pages while the subscription is being checked: black at 30 %
// with a card holding a spinner and "正在检查订阅...". A tap beside the card
// dismisses it; the check carries on.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Rectangle {
    id: overlay
    signal dismissed()
    color: Qt.alpha("black", 0.3)
    MouseArea { anchors.fill: parent; onClicked: overlay.dismissed() }
    Rectangle {
        anchors.centerIn: parent
        width: column.implicitWidth + 48
        height: column.implicitHeight + 48
        radius: 16
        color: Kit.colors.surfaceContainerLow
        MouseArea { anchors.fill: parent }  // a tap on the card does nothing
        Column {
            id: column
            anchors.centerIn: parent
            spacing: 16
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: overlay.visible }
            Text {
                text: "正在检查订阅..."
                font.pixelSize: 16
                font.weight: Font.Bold
                color: Kit.colors.onSurface
            }
        }
    }
}
