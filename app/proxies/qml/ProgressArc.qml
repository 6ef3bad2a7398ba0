// A small turning arc, stroke 2: the "under way" mark of the delay slot and the status line.
import QtQuick

Canvas {
    id: arc
    property color stroke: "#2196F3"
    onStrokeChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.lineWidth = 2
        ctx.strokeStyle = stroke
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 1.5)
        ctx.stroke()
    }
    RotationAnimator on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite; running: arc.visible }
}
