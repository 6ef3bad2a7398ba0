// Picks a colour: the hue ring and shade area, and a button previewing the
// scheme of the picked colour with its "#RRGGBB" text. Starts fully
// transparent; "Confirm" closes with the colour's ARGB number.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Widgets

CommonDialog {
    id: dialog
    property var theme: appThemeSettings
    property color picked: Qt.rgba(0, 0, 0, 0)
    title: appLocalizations.palette

    Column {
        width: parent.width
        topPadding: 8
        spacing: 24
        Palette {
            objectName: "palette"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 250
            height: 250
            color: dialog.picked
            onColorChanged: dialog.picked = color
        }
        PrimaryColorBox {
            id: preview
            anchors.horizontalCenter: parent.horizontalCenter
            primaryColor: dialog.picked
            Button {
                objectName: "preview"
                text: dialog.theme.hexOf(dialog.picked)
                Material.background: preview.colors.primary
                Material.foreground: preview.colors.onPrimary
                highlighted: true
            }
        }
    }
    actions: [
        Button { objectName: "paletteCancel"; flat: true; text: appLocalizations.cancel; onClicked: dialog.closeWith(undefined) },
        Button { objectName: "confirm"; flat: true; text: appLocalizations.confirm; onClicked: dialog.closeWith(dialog.theme.argbOf(dialog.picked)) }
    ]
}
