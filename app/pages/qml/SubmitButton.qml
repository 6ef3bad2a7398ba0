// The full-width submit button of an account form: its text, or a small
// white spinner while the form is busy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit

Button {
    id: button
    property string label
    property bool busy: false
    property real buttonHeight: 52
    width: parent ? parent.width : 200
    height: buttonHeight
    highlighted: true
    Material.background: Kit.colors.primary
    enabled: !busy
    contentItem: Item {
        BusyIndicator {
            anchors.centerIn: parent
            visible: button.busy
            running: visible
            width: 24
            height: 24
            Material.accent: "white"
        }
        Text {
            anchors.centerIn: parent
            visible: !button.busy
            text: button.label
            color: "white"
            font.pixelSize: 16
            font.bold: true
        }
    }
}
