// A small icon by role: a drawn padlock for "lock", with a clock
// ("lockClock") or a person ("lockPerson") at its lower right (the fonts have
// none of these), any other text drawn as it is.
import QtQuick

Item {
    id: glyph
    property string name
    property color color: "black"
    property real size: 18
    implicitWidth: size
    implicitHeight: size
    readonly property bool drawn: name === "lock" || name === "lockClock" || name === "lockPerson"
    Text {
        anchors.centerIn: parent
        visible: !glyph.drawn
        text: glyph.name
        color: glyph.color
        font.pixelSize: glyph.size
    }
    Canvas {
        id: lock
        anchors.fill: parent
        visible: glyph.drawn
        onPaint: {
            const c = getContext("2d")
            const s = width
            const badge = glyph.name !== "lock"
            // With a badge the padlock moves up and left to make room for it.
            const k = badge ? 0.78 : 1
            c.reset()
            c.strokeStyle = glyph.color
            c.fillStyle = glyph.color
            c.lineWidth = s * 0.11 * k
            c.beginPath()
            c.arc(s / 2 * k, s * 0.42 * k, s * 0.22 * k, Math.PI, 0)
            c.stroke()
            c.fillRect(s * 0.18 * k, s * 0.42 * k, s * 0.64 * k, s * 0.46 * k)
            if (!badge) return
            const cx = s * 0.76, cy = s * 0.76, r = s * 0.24
            // The badge's ring cut out of the padlock, then the badge itself.
            c.globalCompositeOperation = "destination-out"
            c.beginPath()
            c.arc(cx, cy, r + s * 0.06, 0, 2 * Math.PI)
            c.fill()
            c.globalCompositeOperation = "source-over"
            c.lineWidth = s * 0.07
            if (glyph.name === "lockClock") {
                c.beginPath()
                c.arc(cx, cy, r, 0, 2 * Math.PI)
                c.stroke()
                c.beginPath()
                c.moveTo(cx, cy - r * 0.6)
                c.lineTo(cx, cy)
                c.lineTo(cx + r * 0.5, cy)
                c.stroke()
            } else {
                c.beginPath()
                c.arc(cx, cy - r * 0.35, r * 0.42, 0, 2 * Math.PI)
                c.fill()
                c.beginPath()
                c.arc(cx, cy + r * 0.95, r * 0.8, Math.PI, 2 * Math.PI)
                c.fill()
            }
        }
        Connections {
            target: glyph
            function onColorChanged() { lock.requestPaint() }
            function onNameChanged() { lock.requestPaint() }
        }
    }
}
