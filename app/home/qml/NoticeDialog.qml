// The notice dialog: a bell and the title over a divider, the body as HTML
// or Markdown (cut into runs and loader-backed images) scrolling inside the dialog, and a round close button floating
// at the bottom right. At most 80 % of the window (and 800) wide and 80 % high.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.HomeKit

Popup {
    id: dialog
    objectName: "noticeDialog"
    property string title
    property string content
    property var colors: Kit.colors
    readonly property bool html: HomeKit.isHtmlNotice(content)
    // The tag styles of the body, HTML and Markdown alike; headings take the
    // theme's sizes (24, 20 and 16 when it has none).
    readonly property var htmlStyles: ({
        body: { fontSize: 14, color: colors.onSurface },
        a: { color: colors.primary, underline: true },
        p: { marginBottom: 8 },
        h1: { fontSize: Kit.textTheme.headlineSmall ? Kit.textTheme.headlineSmall.pixelSize : 24, weight: 700, marginTop: 16, marginBottom: 8 },
        h2: { fontSize: Kit.textTheme.titleLarge.pixelSize > 0 ? Kit.textTheme.titleLarge.pixelSize : 20, weight: 700, marginTop: 12, marginBottom: 6 },
        h3: { fontSize: Kit.textTheme.titleMedium.pixelSize > 0 ? Kit.textTheme.titleMedium.pixelSize : 16, weight: 700, marginTop: 8, marginBottom: 4 }
    })

    function show(t, c) { title = t; content = c; open() }

    parent: Overlay.overlay
    modal: true
    dim: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    width: Math.min(parent ? parent.width * 0.8 : 800, 800)
    height: Math.min(column.implicitHeight, parent ? parent.height * 0.8 : 600)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0

    background: Rectangle {
        radius: 12
        color: dialog.colors.surface
        border.width: 1
        border.color: Qt.alpha("black", 0.06)
    }

    contentItem: Item {
        Column {
            id: column
            width: parent.width
            Row {
                id: header
                spacing: 10
                padding: 20
                NoticeBell { anchors.verticalCenter: parent.verticalCenter; color: dialog.colors.primary }
                Text {
                    objectName: "noticeTitle"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    width: column.width - 40 - 34
                    elide: Text.ElideRight
                    text: dialog.title
                    color: dialog.colors.onSurface
                    font.pixelSize: Kit.textTheme.titleLarge.pixelSize
                    font.weight: Font.Bold
                }
            }
            Rectangle { width: parent.width; height: 1; color: dialog.colors.outlineVariant }
            Flickable {
                id: body
                width: parent.width
                height: Math.min(contentHeight, (dialog.parent ? dialog.parent.height * 0.8 : 600) - header.height - 1)
                contentHeight: text.height + 40 + 60
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                NoticeBody {
                    id: text
                    objectName: "noticeBody"
                    x: 20; y: 20
                    width: body.width - 40
                    content: dialog.content
                    colors: dialog.colors
                    styles: dialog.htmlStyles
                    onLinkActivated: link => HomeKit.openLink(link)
                }
            }
        }
        RoundButton {
            objectName: "noticeClose"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            width: 40; height: 40
            text: "\u2715"
            font.pixelSize: 16
            flat: true
            background: Rectangle {
                radius: 20
                color: dialog.colors.surfaceContainerHigh
                border.width: 1
                border.color: dialog.colors.outlineVariant
            }
            onClicked: dialog.close()
        }
    }
}
