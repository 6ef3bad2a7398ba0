// A lattice of 1-wide lines every 20 in both directions.
import QtQuick

Canvas {
    id: canvas
    property color color: "grey"
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.fillStyle = canvas.color
        for (let y = 0; y < height; y += 20) ctx.fillRect(0, y, width, 1)
        for (let x = 0; x < width; x += 20) ctx.fillRect(x, 0, 1, height)
    }
}
