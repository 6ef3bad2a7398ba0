// One notice: the header image when it has one (a placeholder when it fails),
// with the card's top corners, the tappable title with its chevron and date
// chip, and the body while expanded. A faint gradient from the top-left
// corner to the bottom-right one lies under it.
import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Quarn.Kit
import Quarn.Widgets
import Quarn.Home
import Quarn.HomeKit

Item {
    id: card
    required property var modelData
    required property int index
    property var styles
    readonly property var colors: Kit.colors
    readonly property var notice: modelData
    signal toggled()
    signal linkActivated(string link)
    objectName: "notice_" + index
    height: face.height + 8

    Rectangle {
        // The card's shadow (elevation 2).
        x: 0; y: 2
        width: face.width; height: face.height
        radius: 12
        color: Qt.alpha("black", Kit.dark ? 0.4 : 0.08)
    }
    Item {
        id: face
        width: parent.width
        height: column.implicitHeight
        // The background: a diagonal gradient over the whole card, within
        // its rounded corners.
        RoundedClip {
            anchors.fill: parent
            radius: 12
            Shape {
                objectName: "noticeGradient"
                anchors.fill: parent
                ShapePath {
                    strokeWidth: -1
                    fillGradient: LinearGradient {
                        x1: 0; y1: 0
                        x2: face.width; y2: face.height
                        GradientStop { position: 0; color: Kit.dark ? Qt.alpha(card.colors.surface, 0.9) : "white" }
                        GradientStop {
                            position: 1
                            color: Kit.dark ? Qt.alpha(card.colors.surfaceContainer !== undefined ? card.colors.surfaceContainer : card.colors.surface, 0.8)
                                            : Qt.tint("white", Qt.alpha(card.colors.primary, 0.05))
                        }
                    }
                    PathLine { x: face.width; y: 0 }
                    PathLine { x: face.width; y: face.height }
                    PathLine { x: 0; y: face.height }
                    PathLine { x: 0; y: 0 }
                }
            }
        }
        Column {
            id: column
            width: parent.width
            Item {
                objectName: "noticeHeaderImage"
                readonly property bool wanted: card.notice.imgUrl !== ""
                visible: wanted
                width: parent.width
                height: wanted ? 180 : 0
                clip: true
                // Rounded at the card's corners: the clip reaches a radius
                // below the image, so only its top corners are rounded.
                RoundedClip {
                    objectName: "noticeHeaderClip"
                    width: parent.width
                    height: 180 + radius
                    radius: 12
                    Rectangle {
                        width: parent.width
                        height: 180
                        color: card.colors.surfaceContainer !== undefined ? card.colors.surfaceContainer : card.colors.surface
                        NetworkImage {
                            id: headerImage
                            anchors.fill: parent
                            url: card.notice.imgUrl
                            decodeSize: Qt.size(1200, 360)
                            fillMode: Image.PreserveAspectCrop
                        }
                        Text {
                            objectName: "noticeHeaderFailed"
                            anchors.centerIn: parent
                            visible: headerImage.status === LoadedImage.Failed
                            text: "\u{1F5BC}\u20E0"
                            font.pixelSize: 48
                            color: card.colors.onSurfaceVariant
                        }
                    }
                }
            }
            ItemDelegate {
                id: head
                objectName: "noticeHeader"
                width: parent.width
                padding: 16
                onClicked: card.toggled()
                background: Item {}
                contentItem: Column {
                    spacing: 8
                    Item {
                        width: parent.width
                        height: title.implicitHeight
                        Text {
                            id: title
                            objectName: "noticeTitle"
                            width: parent.width - 32
                            // The fallback title follows a change of language.
                            text: card.notice.hasTitle ? card.notice.title : appLocalizations.noticeCenter
                            wrapMode: Text.Wrap
                            font.pixelSize: Kit.textTheme.titleLarge.pixelSize
                            font.weight: Font.Bold
                            color: card.colors.primary
                        }
                        Text {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: card.notice.expanded ? "\u2303" : "\u2304"
                            font.pixelSize: 20
                            color: card.colors.onSurfaceVariant
                        }
                    }
                    Rectangle {
                        objectName: "noticeDate"
                        visible: card.notice.hasDate
                        width: dateRow.implicitWidth + 16
                        height: 24
                        radius: 8
                        color: Qt.alpha(card.colors.primary, 0.08)
                        Row {
                            id: dateRow
                            anchors.centerIn: parent
                            spacing: 4
                            Text { text: "\u{1F4C5}"; font.pixelSize: 11 }
                            Text { text: card.notice.date; color: card.colors.onSurfaceVariant; font: Kit.textTheme.labelSmall }
                        }
                    }
                }
            }
            Loader {
                objectName: "noticeBody"
                active: card.notice.expanded
                visible: active
                x: 16
                width: parent.width - 32
                height: active && item ? item.implicitHeight + 16 : 0
                sourceComponent: NoticeContent {
                    width: parent ? parent.width : 0
                    content: card.notice.content
                    styles: card.styles
                    onLinkActivated: link => card.linkActivated(link)
                }
            }
        }
    }
}
