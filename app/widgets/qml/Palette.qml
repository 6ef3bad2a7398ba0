// The HSV colour picker: a ring of hues around a square of saturation and
// value, each with its thumb. It edits `color` (writing the new colour back)
// and never changes its alpha.
import QtQuick
import Quarn.Kit

Item {
    id: palette
    property color color: "white"
    readonly property alias st: st
    implicitWidth: 250
    implicitHeight: 250

    PaletteState {
        id: st
        width: palette.width
        height: palette.height
        onColorChanged: if (palette.color !== color) palette.color = color
    }
    Component.onCompleted: st.color = color
    onColorChanged: st.color = color

    PaletteLayer { anchors.fill: parent; state: st; part: PaletteLayer.Shade }
    PaletteLayer { anchors.fill: parent; state: st; part: PaletteLayer.ShadeThumb }
    PaletteLayer { anchors.fill: parent; state: st; part: PaletteLayer.Track }
    PaletteLayer { anchors.fill: parent; state: st; part: PaletteLayer.TrackThumb }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onPressed: mouse => st.start(Qt.point(mouse.x, mouse.y))
        onPositionChanged: mouse => st.update(Qt.point(mouse.x, mouse.y))
        onReleased: st.end()
        onCanceled: st.end()
    }
}
