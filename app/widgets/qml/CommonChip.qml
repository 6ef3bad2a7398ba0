// A chip: an action chip that calls back when pressed, or a chip with a
// delete mark that calls back when the mark is pressed.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

AbstractButton {
    id: chip
    enum Type { Action, Delete }
    property int type: CommonChip.Type.Action
    property string label
    property string leadingIcon: ""
    property var colors: Kit.colors
    signal activated()

    hoverEnabled: true
    implicitHeight: 32
    implicitWidth: row.implicitWidth + 16
    onClicked: if (type === CommonChip.Type.Action) activated()
    background: Rectangle {
        radius: 8
        color: chip.hovered ? Qt.alpha(chip.colors.onSurfaceVariant, 0.08) : "transparent"
        border.width: 1
        border.color: chip.colors.outlineVariant
        antialiasing: true
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            leftPadding: 4
            rightPadding: 4
            Text {
                visible: chip.leadingIcon !== ""
                text: chip.leadingIcon
                color: chip.colors.primary
                font.pixelSize: 18
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: chip.label
                color: chip.colors.onSurfaceVariant
                font: Kit.textTheme.labelLarge
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: mark
                visible: chip.type === CommonChip.Type.Delete
                text: "\u2715"
                color: chip.colors.onSurfaceVariant
                font.pixelSize: 14
                anchors.verticalCenter: parent.verticalCenter
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    onClicked: chip.activated()
                }
            }
        }
    }
}
