// The frame of the registration and password-reset pages: a back arrow over
// a centred, scrollable column with the title, the line under it and a card
// (90 % of the window, at most 400) holding the form. The light theme puts a
// diagonal gradient of the primary and secondary colours behind it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Account

Item {
    id: frame
    property string heading
    property string subheading
    property string route
    readonly property string title: heading
    default property alias form: cardColumn.data
    readonly property var colors: Kit.colors
    signal back()
    Material.theme: Kit.dark ? Material.Dark : Material.Light
    Material.accent: colors.primary
    Material.primary: colors.primary
    Material.foreground: colors.onSurface

    DiagonalGradient {
        anchors.fill: parent
        visible: !Kit.dark
        from: Qt.alpha(frame.colors.primary, 0.8)
        to: Qt.alpha(frame.colors.secondary, 0.8)
    }
    Rectangle {
        anchors.fill: parent
        visible: Kit.dark
        color: frame.colors.surface
    }
    Flickable {
        anchors.fill: parent
        anchors.topMargin: 56
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: column
            width: parent.width
            // On whole pixels: a button's shadow, drawn through a layer, breaks up on half a pixel.
            y: Math.round(Math.max(16, (parent.height - implicitHeight) / 2))
            spacing: 10
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: frame.heading
                color: Kit.dark ? frame.colors.onSurface : "white"
                font.pixelSize: 30
                font.bold: true
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, parent.width - 32)
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: frame.subheading
                color: Kit.dark ? frame.colors.onSurfaceVariant : "white"
                font.pixelSize: 14
            }
            Item { width: 1; height: 8 }
            Rectangle {
                objectName: "formCard"
                anchors.horizontalCenter: parent.horizontalCenter
                width: LoginLayout.cardWidth(frame.width)
                height: cardColumn.implicitHeight + 48
                radius: 16
                color: frame.colors.surfaceContainerLow
                Column {
                    id: cardColumn
                    x: 24
                    y: 24
                    width: parent.width - 48
                    spacing: 14
                }
            }
        }
    }
    ToolButton {
        objectName: "backButton"
        x: 8
        y: 8
        text: "\u2190"
        font.pixelSize: 22
        Material.foreground: Kit.dark ? frame.colors.onSurface : "white"
        onClicked: frame.back()
    }
}
