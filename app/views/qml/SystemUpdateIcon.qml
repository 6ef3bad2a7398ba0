// The system-update icon (a handset with a downward arrow), drawn, so that it
// needs no icon font.
import QtQuick
import Quarn.Kit

Canvas {
    id: icon
    property color color: Kit.colors.onPrimaryContainer
    implicitWidth: 24
    implicitHeight: 24
    onColorChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        const s = Math.min(width, height) / 24
        c.reset()
        c.scale(s, s)
        c.strokeStyle = icon.color
        c.lineWidth = 2
        c.lineJoin = "round"
        c.lineCap = "round"
        c.beginPath()
        // The handset, open at the sides where the arrow passes.
        c.moveTo(17, 7); c.lineTo(17, 3); c.lineTo(7, 3); c.lineTo(7, 7)
        c.moveTo(7, 17); c.lineTo(7, 21); c.lineTo(17, 21); c.lineTo(17, 17)
        // The arrow.
        c.moveTo(12, 7); c.lineTo(12, 16)
        c.moveTo(8.5, 12.5); c.lineTo(12, 16); c.lineTo(15.5, 12.5)
        c.stroke()
    }
}
