// Fades and scales its content in once when first shown: a 0 to 1 progress
// over 300 ms (ease-in-out); the opacity follows its first 30 %, the scale
// runs from 0.7 to 1 through the legacy-decelerate curve.
import QtQuick

Item {
    id: box
    default property alias content: inner.data
    // The enter animation's value.
    property real progress: 0
    implicitWidth: inner.childrenRect.width
    implicitHeight: inner.childrenRect.height

    // The cubic Bézier easing curve from (0, 0) to (1, 1) through (x1, y1)
    // and (x2, y2), at progress t: the curve's parameter for x = t by
    // bisection, then its y.
    function bezier(x1, y1, x2, y2, t) {
        if (t <= 0) return 0
        if (t >= 1) return 1
        function at(p1, p2, s) { return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s }
        let lo = 0, hi = 1
        for (let i = 0; i < 40; ++i) {
            const mid = (lo + hi) / 2
            if (at(x1, x2, mid) < t) lo = mid; else hi = mid
        }
        return at(y1, y2, (lo + hi) / 2)
    }

    Item {
        id: inner
        objectName: "fadeScaleEnterContent"
        anchors.fill: parent
        opacity: Math.min(1, box.progress / 0.3)
        scale: 0.7 + 0.3 * box.bezier(0, 0, 0.2, 1, box.progress)
    }
    NumberAnimation on progress {
        objectName: "fadeScaleEnterAnimation"
        from: 0; to: 1; duration: 300
        easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
}
