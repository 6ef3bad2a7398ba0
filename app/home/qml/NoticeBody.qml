// A notice body: the renderer's rich-text runs as texts and its images
// through the bounded loader, contained in the width, 8 above and below;
// a failed image shows its box with "图片加载失败: " and the alt text.
// `styles` is the renderer's tag table; links go to `linkActivated`.
import QtQuick
import Quarn.Kit
import Quarn.HomeKit

Column {
    id: body
    property string content
    property var styles: ({})
    property var colors: Kit.colors
    signal linkActivated(string link)
    readonly property bool html: renderer.html

    NoticeRenderer {
        id: renderer
        content: body.content
        styles: body.styles
    }
    Repeater {
        model: renderer.segments
        // Each run is made in its own slice of the frames, so a long
        // notice never holds the window while it is laid out.
        Loader {
            asynchronous: true
            required property var modelData
            width: body.width
            sourceComponent: modelData.kind === "image" ? imageSegment : textSegment
            readonly property var segment: modelData
        }
    }
    Component {
        id: textSegment
        Text {
            objectName: "noticeRun"
            width: parent ? parent.width : 0
            wrapMode: Text.Wrap
            textFormat: Text.RichText
            text: parent ? parent.segment.html : ""
            color: body.colors.onSurface
            linkColor: body.colors.primary
            font.pixelSize: 14
            onLinkActivated: link => body.linkActivated(link)
            HoverHandler { cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor }
        }
    }
    Component {
        id: imageSegment
        Item {
            id: holder
            readonly property var segment: parent ? parent.segment : null
            width: parent ? parent.width : 0
            implicitHeight: (picture.status === LoadedImage.Ready ? shown.height : placeholder.height) + 16
            height: implicitHeight
            NetworkImage {
                id: picture
                objectName: "noticeImage"
                visible: status === LoadedImage.Ready
                url: holder.segment ? holder.segment.src : ""
                // Decoded for the widest dialog at twice its pixels.
                decodeSize: Qt.size(1600, 0)
                fillMode: Image.PreserveAspectFit
                readonly property real naturalWidth: Math.max(1, implicitWidth)
                readonly property real ratio: implicitHeight / naturalWidth
                x: 0; y: 8
                width: Math.min(naturalWidth, holder.width)
                height: width * ratio
            }
            Item { id: shown; width: picture.width; height: picture.height }
            Item {
                id: placeholder
                y: 8
                width: holder.width
                height: picture.status === LoadedImage.Failed ? failed.height : 40
                CircularProgress {
                    visible: picture.status === LoadedImage.Loading
                    anchors.centerIn: parent
                    width: 28; height: 28
                    value: picture.progress
                }
                Rectangle {
                    id: failed
                    objectName: "noticeImageFailed"
                    visible: picture.status === LoadedImage.Failed
                    width: failedRow.implicitWidth + 16
                    height: failedRow.implicitHeight + 12
                    radius: 4
                    color: body.colors.errorContainer !== undefined ? body.colors.errorContainer : body.colors.error
                    Row {
                        id: failedRow
                        x: 8; y: 6
                        spacing: 6
                        Text { text: "\u2B1A"; color: body.colors.error; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            objectName: "noticeImageFailedText"
                            anchors.verticalCenter: parent.verticalCenter
                            textFormat: Text.PlainText
                            text: "图片加载失败: " + (holder.segment ? holder.segment.alt : "")
                            font.pixelSize: 12
                            color: body.colors.onErrorContainer !== undefined ? body.colors.onErrorContainer : body.colors.onError
                        }
                    }
                }
            }
        }
    }
}
