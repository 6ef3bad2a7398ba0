// An outlined text field for the text area it holds: it grows with the text
// from one line to `maxLines` lines, then scrolls.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

ScrollView {
    id: box
    property int maxLines: 1
    property var colors: Kit.colors
    readonly property Item area: contentChildren.length > 0 ? contentChildren[0] : null
    readonly property real lineHeight: metrics.lineSpacing
    readonly property real areaPadding: area ? area.topPadding + area.bottomPadding : 0

    implicitHeight: area ? Math.min(area.implicitHeight, areaPadding + maxLines * lineHeight) : 0
    contentWidth: availableWidth
    // The text keeps clear of the outline.
    Binding { target: box.area; property: "leftPadding"; value: 12 }
    Binding { target: box.area; property: "topPadding"; value: 10 }
    Binding { target: box.area; property: "bottomPadding"; value: 10 }
    FontMetrics { id: metrics; font: box.area ? box.area.font : Qt.application.font }
    background: Rectangle {
        radius: 4
        color: "transparent"
        border.width: box.area && box.area.activeFocus ? 2 : 1
        border.color: box.area && box.area.activeFocus ? box.colors.primary : box.colors.outline
    }
}
