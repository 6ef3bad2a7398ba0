// A circular progress mark: the share `value` (0 to 1) as an arc, or a
// turning arc while `value` is below 0 (unknown).
import QtQuick
import Quarn.Kit

Item {
    id: root
    property real value: -1
    property real stroke: 3
    property color color: Kit.colors.primary
    implicitWidth: 32
    implicitHeight: 32
    Canvas {
        id: canvas
        anchors.fill: parent
        rotation: 0
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const r = Math.min(width, height) / 2 - root.stroke
            ctx.lineWidth = root.stroke
            ctx.strokeStyle = root.color
            ctx.lineCap = "round"
            ctx.beginPath()
            const sweep = root.value < 0 ? Math.PI * 1.5 : Math.max(0.02, Math.min(1, root.value)) * Math.PI * 2
            ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + sweep)
            ctx.stroke()
        }
        RotationAnimation on rotation {
            running: root.value < 0 && root.visible
            from: 0; to: 360; duration: 1000; loops: Animation.Infinite
        }
    }
    onValueChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()
}
