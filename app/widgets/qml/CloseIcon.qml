// The close (cross) icon, drawn on a 24-unit grid like the toolkit's icons, so
// that it needs no icon font; `size` sets its box.
import QtQuick
import Quarn.Kit

Canvas {
    id: icon
    property color color: Kit.colors.onSurfaceVariant
    property real size: 24
    implicitWidth: size
    implicitHeight: size
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        const s = Math.min(width, height) / 24
        c.reset()
        c.scale(s, s)
        c.fillStyle = icon.color
        // Two bars of width 2 crossing at the centre, their ends 5 from the edges.
        c.beginPath()
        c.moveTo(19, 6.41); c.lineTo(17.59, 5); c.lineTo(12, 10.59); c.lineTo(6.41, 5)
        c.lineTo(5, 6.41); c.lineTo(10.59, 12); c.lineTo(5, 17.59); c.lineTo(6.41, 19)
        c.lineTo(12, 13.41); c.lineTo(17.59, 19); c.lineTo(19, 17.59); c.lineTo(13.41, 12)
        c.closePath()
        c.fill()
    }
}
