// A picture named by the panel or the remote configuration, loaded by the
// app's bounded loader (never by the engine itself) and decoded at
// `decodeSize`; `loadingView` shows while it loads, `failedView` when it fails.
// With `drawsPicture` off the picture is not drawn here but stays the texture
// of `picture`, for an effect that draws it.
import QtQuick
import Quarn.HomeKit

Item {
    id: root
    property string url
    property size decodeSize
    property int fillMode: Image.Stretch
    property int fadeInDuration: 0
    property Component loadingView: null
    property Component failedView: null
    property bool drawsPicture: true
    readonly property alias picture: image
    readonly property bool opaque: loaded.opaque
    readonly property int status: loaded.status
    readonly property real progress: loaded.bytesTotal > 0 ? loaded.bytesReceived / loaded.bytesTotal : -1
    implicitWidth: image.implicitWidth
    implicitHeight: image.implicitHeight

    LoadedImage {
        id: loaded
        url: root.url
        decodeSize: root.decodeSize
    }
    Image {
        id: image
        objectName: "loadedPicture"
        anchors.fill: parent
        source: loaded.source
        fillMode: root.fillMode
        cache: false
        smooth: true
        opacity: loaded.status === LoadedImage.Ready && root.drawsPicture ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: root.fadeInDuration } }
    }
    Loader {
        anchors.fill: parent
        sourceComponent: loaded.status === LoadedImage.Loading ? root.loadingView
                       : loaded.status === LoadedImage.Failed ? root.failedView : null
    }
}
