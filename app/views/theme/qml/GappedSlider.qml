// The Material 3 slider of the text scale: a 16-high track split by a gap
// around a narrow handle, drawn from the kit's colours (Qt's Material style
// is the older one).
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Slider {
    id: slider
    property var colors: Kit.colors
    readonly property real gap: 6
    implicitHeight: 44
    background: Item {
        x: slider.leftPadding
        y: slider.topPadding + (slider.availableHeight - 16) / 2
        width: slider.availableWidth
        height: 16
        readonly property real handleX: slider.visualPosition * (width - 4)
        Rectangle {
            width: Math.max(0, parent.handleX - slider.gap)
            height: parent.height
            radius: 8
            color: slider.enabled ? slider.colors.primary : Qt.alpha(slider.colors.onSurface, 0.38)
        }
        Rectangle {
            x: parent.handleX + 4 + slider.gap
            width: Math.max(0, parent.width - x)
            height: parent.height
            radius: 8
            color: slider.enabled ? slider.colors.secondaryContainer : Qt.alpha(slider.colors.onSurface, 0.12)
        }
    }
    handle: Rectangle {
        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: 4
        height: 44
        radius: 2
        color: slider.enabled ? slider.colors.primary : Qt.alpha(slider.colors.onSurface, 0.38)
    }
}
