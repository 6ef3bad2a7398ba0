// A filled button in a colour of the scheme (the primary colour unless
// told), its label in the matching "on" colour; faded while disabled.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Button {
    id: button
    property color fill: Kit.colors.primary
    property color ink: Kit.colors.onPrimary
    property bool busy: false
    implicitHeight: 40
    opacity: enabled ? 1 : 0.5
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        BusyIndicator {
            visible: button.busy
            running: visible
            width: 16
            height: 16
            padding: 0
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            color: button.ink
            font: Kit.textTheme.labelLarge
        }
        }
    }
    background: Rectangle {
        implicitWidth: 88
        radius: height / 2
        color: button.down ? Qt.darker(button.fill, 1.1) : button.fill
    }
}
