// The red-tinted box above an account form with the icon and the failure text.
import QtQuick

Rectangle {
    id: box
    property string text
    /// The icon role: "settings-suggest", "cloud-off" or "error-outline"; empty for none.
    property string icon
    property bool centered: false
    readonly property color darkRed: "#B71C1C"
    width: parent ? parent.width : 0
    height: content.implicitHeight + 24
    radius: 8
    color: Qt.rgba(0.96, 0.26, 0.21, 0.10)
    border.color: Qt.rgba(0.96, 0.26, 0.21, 0.45)
    border.width: 1
    Row {
        id: content
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
        Text {
            id: glyph
            visible: box.icon !== ""
            text: box.icon === "settings-suggest" ? "\u2699" : box.icon === "cloud-off" ? "\u2601" : "\u24D8"
            color: box.darkRed
            font.pixelSize: 18
        }
        Text {
            width: parent.width - (glyph.visible ? glyph.width + 8 : 0)
            text: box.text
            color: box.darkRed
            wrapMode: Text.Wrap
            horizontalAlignment: box.centered ? Text.AlignHCenter : Text.AlignLeft
            font.pixelSize: 14
        }
    }
}
