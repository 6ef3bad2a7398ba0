// The outlined delete (bin) icon, drawn, so that it needs no icon font.
import QtQuick
import Quarn.Kit

Canvas {
    id: icon
    property color color: Kit.colors.onSurfaceVariant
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
        c.beginPath()
        c.moveTo(4, 6.5); c.lineTo(20, 6.5)         // the lid
        c.moveTo(9, 6.5); c.lineTo(9, 4); c.lineTo(15, 4); c.lineTo(15, 6.5)
        c.moveTo(6.5, 6.5); c.lineTo(7.5, 20); c.lineTo(16.5, 20); c.lineTo(17.5, 6.5)  // the body
        c.moveTo(10.5, 10); c.lineTo(10.5, 16.5)
        c.moveTo(13.5, 10); c.lineTo(13.5, 16.5)
        c.stroke()
    }
}
