// A one-line text cut with an ellipsis; when its natural width exceeds the
// room it has, a long press shows the whole text above it.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Text {
    id: t
    elide: Text.ElideRight
    maximumLineCount: 1
    readonly property bool cut: Kit.needsTooltip(metrics.advanceWidth, width)
    TextMetrics {
        id: metrics
        font: t.font
        text: t.text
    }
    MouseArea {
        anchors.fill: parent
        enabled: t.cut
        onPressAndHold: tip.open()
    }
    ToolTip {
        id: tip
        text: t.text
        y: -height - 4
        timeout: 3000
    }
}
