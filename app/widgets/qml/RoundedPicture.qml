// `source` (an Image, or any item that provides a texture) stretched over the
// item with its corners rounded to `radius` and a one-pixel soft edge, drawn
// by the scene itself with no offscreen pass. Only the corner rows and the
// side columns go through the masking shader; the band between them is drawn
// straight, and while `opaque` holds (the picture has no alpha channel) as an
// opaque part, so that nothing under it is shaded.
import QtQuick

Item {
    id: picture
    property Item source: null
    property real radius: 0
    property bool opaque: false
    readonly property real corner: Math.max(0, Math.min(radius, width / 2, height / 2))
    // The side columns of the band: one pixel, where the soft edge can fall.
    readonly property real side: Math.min(1, width / 2)

    component Part: ShaderEffect {
        readonly property Item source: picture.source
        readonly property real radius: picture.corner
        readonly property real boxWidth: picture.width
        readonly property real boxHeight: picture.height
        readonly property real partX: x
        readonly property real partY: y
        readonly property real partWidth: width
        readonly property real partHeight: height
        visible: width > 0 && height > 0 && picture.source !== null
        fragmentShader: "qrc:/qt/qml/Quarn/Widgets/shaders/rounded_picture.frag.qsb"
    }

    Part { width: picture.width; height: picture.corner }
    Part { y: picture.height - picture.corner; width: picture.width; height: picture.corner }
    Part { y: picture.corner; width: picture.side; height: picture.height - 2 * picture.corner }
    Part {
        x: picture.width - picture.side; y: picture.corner
        width: picture.side; height: picture.height - 2 * picture.corner
    }
    Part {
        x: picture.side; y: picture.corner
        width: picture.width - 2 * picture.side; height: picture.height - 2 * picture.corner
        blending: !picture.opaque
    }
}
