// The download icon (an arrow down onto a tray), drawn, so that it needs no
// icon font.
import QtQuick
import Quarn.Kit

Canvas {
    id: icon
    property color color: Kit.colors.onPrimary
    implicitWidth: 18
    implicitHeight: 18
    onColorChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        const s = Math.min(width, height) / 24
        c.reset()
        c.scale(s, s)
        c.strokeStyle = icon.color
        c.lineWidth = 2.2
        c.lineJoin = "round"
        c.lineCap = "round"
        c.beginPath()
        c.moveTo(12, 3); c.lineTo(12, 15)
        c.moveTo(7, 10); c.lineTo(12, 15); c.lineTo(17, 10)
        c.moveTo(4, 15); c.lineTo(4, 20); c.lineTo(20, 20); c.lineTo(20, 15)
        c.stroke()
    }
}
