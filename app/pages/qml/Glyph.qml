// A small icon by role: a drawn padlock for "lock" (the fonts have none),
// any other text drawn as it is.
import QtQuick

Item {
    id: glyph
    property string name
    property color color: "black"
    property real size: 18
    implicitWidth: size
    implicitHeight: size
    Text {
        anchors.centerIn: parent
        visible: glyph.name !== "lock"
        text: glyph.name
        color: glyph.color
        font.pixelSize: glyph.size
    }
    Canvas {
        id: lock
        anchors.fill: parent
        visible: glyph.name === "lock"
        onPaint: {
            const c = getContext("2d")
            const s = width
            c.reset()
            c.strokeStyle = glyph.color
            c.fillStyle = glyph.color
            c.lineWidth = s * 0.11
            c.beginPath()
            c.arc(s / 2, s * 0.42, s * 0.22, Math.PI, 0)
            c.stroke()
            c.fillRect(s * 0.18, s * 0.42, s * 0.64, s * 0.46)
        }
        Connections {
            target: glyph
            function onColorChanged() { lock.requestPaint() }
        }
    }
}
