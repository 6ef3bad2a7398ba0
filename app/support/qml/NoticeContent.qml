// A notice body on the notice page: the renderer's runs as rich text, its
// images through the bounded loader in a framed box (progress while loading,
// "图片加载失败" with the alt text when one is given, on failure). Links go
// to `linkActivated`.
import QtQuick
import Quarn.Kit
import Quarn.Home
import Quarn.HomeKit

Column {
    id: body
    property string content
    property var styles: ({})
    property var colors: Kit.colors
    signal linkActivated(string link)
    spacing: 0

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
            readonly property var segment: modelData
            sourceComponent: modelData.kind === "image" ? imageSegment : textSegment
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
            lineHeight: 1.6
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
            height: frame.height + 16
            Rectangle {
                id: frame
                y: 8
                width: parent.width
                radius: 8
                color: "transparent"
                border.width: 1
                border.color: Qt.alpha(body.colors.outlineVariant, 0.3)
                height: picture.status === LoadedImage.Ready ? Math.min(picture.width * picture.ratio, 1200) + 2
                      : picture.status === LoadedImage.Failed ? failed.height + 2 : 96
                NetworkImage {
                    id: picture
                    objectName: "noticePageImage"
                    x: 1; y: 1
                    width: parent.width - 2
                    height: parent.height - 2
                    url: holder.segment ? holder.segment.src : ""
                    decodeSize: Qt.size(1600, 0)
                    fillMode: Image.PreserveAspectFit
                    readonly property real ratio: implicitWidth > 0 ? implicitHeight / implicitWidth : 0
                }
                CircularProgress {
                    visible: picture.status === LoadedImage.Loading
                    anchors.centerIn: parent
                    width: 32; height: 32
                    value: picture.progress
                }
                Rectangle {
                    id: failed
                    objectName: "noticePageImageFailed"
                    visible: picture.status === LoadedImage.Failed
                    x: 1; y: 1
                    width: parent.width - 2
                    height: failedRow.implicitHeight + 24
                    radius: 8
                    color: Qt.alpha(body.colors.errorContainer !== undefined ? body.colors.errorContainer : body.colors.error, 0.3)
                    Row {
                        id: failedRow
                        anchors.centerIn: parent
                        spacing: 6
                        Text { text: "\u26A0"; color: body.colors.error; font.pixelSize: 20; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            objectName: "noticePageImageFailedText"
                            anchors.verticalCenter: parent.verticalCenter
                            textFormat: Text.PlainText
                            text: "图片加载失败" + (holder.segment && holder.segment.alt !== "" ? ": " + holder.segment.alt : "")
                            font.pixelSize: 12
                            color: body.colors.error
                        }
                    }
                }
            }
        }
    }
}
