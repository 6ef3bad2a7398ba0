// The offer of a new app version: a header band in the primary container
// colour with the system-update icon, the title in bold and the version and
// platform under it; the release notes in a scrolling area at most 200 high;
// a cancel text button (false) and a raised download button (true). At most
// 500 wide and between 200 and 400 high; a tap beside it dismisses it.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Dialog {
    id: dialog
    objectName: "updateDialog"
    property var colors: Kit.colors
    property string version
    property string platform
    property string notes
    property string cancelText
    property string downloadText
    // The value the dialog closed with; undefined when dismissed.
    property var closedValue: undefined
    signal finished(var value)

    function closeWith(value) {
        closedValue = value
        finished(value)
        close()
    }

    readonly property real notesMaxHeight: 200
    modal: true
    anchors.centerIn: parent
    padding: 0
    topPadding: 0
    bottomPadding: 0
    width: Math.min(500, parent ? parent.width - 40 : 500)
    height: Math.max(200, Math.min(400, implicitHeight))
    background: Rectangle { radius: 28; color: dialog.colors.surfaceContainerHigh }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.38) }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
        NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: 150 }
    }
    exit: Transition { NumberAnimation { property: "opacity"; to: 0; duration: 75 } }

    header: Item {
        objectName: "updateBand"
        implicitHeight: bandRow.implicitHeight + 40
        readonly property color color: dialog.colors.primaryContainer
        // Rounded at the top with the dialog, square where the notes begin.
        Rectangle { anchors.fill: parent; radius: 28; color: parent.color }
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 28; color: parent.color }
        Row {
            id: bandRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 16
            SystemUpdateIcon {
                objectName: "updateIcon"
                width: 32
                height: 32
                color: dialog.colors.onPrimaryContainer
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                width: parent.width - 48
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Label {
                    objectName: "updateTitle"
                    width: parent.width
                    text: dialog.title
                    elide: Text.ElideRight
                    color: dialog.colors.onPrimaryContainer
                    font.pixelSize: Kit.textTheme.titleLarge.pixelSize
                    font.family: Kit.textTheme.titleLarge.family
                    font.bold: true
                }
                Label {
                    objectName: "updateVersion"
                    width: parent.width
                    text: dialog.version + " (" + dialog.platform + ")"
                    elide: Text.ElideRight
                    color: dialog.colors.onPrimaryContainer
                    font: Kit.textTheme.bodyMedium
                }
            }
        }
    }
    contentItem: Item {
        implicitHeight: notesArea.height + 32
        ScrollView {
            id: notesArea
            objectName: "updateNotes"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 24
            anchors.topMargin: 16
            height: Math.min(notesText.implicitHeight, dialog.notesMaxHeight)
            contentWidth: availableWidth
            clip: true
            TextEdit {
                id: notesText
                objectName: "updateNotesText"
                width: notesArea.availableWidth
                text: dialog.notes
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: dialog.colors.onSurfaceVariant
                font: Kit.textTheme.bodyMedium
            }
        }
    }
    footer: Item {
        implicitHeight: actionRow.implicitHeight + 24
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            spacing: 8
            Button {
                objectName: "updateCancel"
                flat: true
                text: dialog.cancelText
                onClicked: dialog.closeWith(false)
            }
            Button {
                id: download
                objectName: "updateDownload"
                highlighted: true
                text: dialog.downloadText
                onClicked: dialog.closeWith(true)
                contentItem: Row {
                    spacing: 8
                    DownloadIcon {
                        objectName: "updateDownloadIcon"
                        width: 18
                        height: 18
                        color: download.palette.highlightedText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        text: download.text
                        font: download.font
                        color: download.palette.highlightedText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }
}
