// The active-notification bell of the notice dialog's header, drawn.
import QtQuick

Canvas {
    property color color: "black"
    implicitWidth: 24
    implicitHeight: 24
    onColorChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        const s = width / 24
        c.reset()
        c.fillStyle = color
        c.strokeStyle = color
        c.lineWidth = 1.6 * s
        c.beginPath()
        c.moveTo(6 * s, 17 * s)
        c.lineTo(6 * s, 11 * s)
        c.bezierCurveTo(6 * s, 7.5 * s, 8.5 * s, 5 * s, 12 * s, 5 * s)
        c.bezierCurveTo(15.5 * s, 5 * s, 18 * s, 7.5 * s, 18 * s, 11 * s)
        c.lineTo(18 * s, 17 * s)
        c.lineTo(20 * s, 18.5 * s)
        c.lineTo(4 * s, 18.5 * s)
        c.closePath()
        c.fill()
        c.beginPath()
        c.arc(12 * s, 20.5 * s, 2 * s, 0, Math.PI)
        c.fill()
        c.fillRect(11 * s, 2.5 * s, 2 * s, 2.5 * s)
        // the ringing strokes
        c.beginPath(); c.arc(12 * s, 11 * s, 10 * s, Math.PI * 1.1, Math.PI * 1.35); c.stroke()
        c.beginPath(); c.arc(12 * s, 11 * s, 10 * s, Math.PI * 1.65, Math.PI * 1.9); c.stroke()
    }
}
