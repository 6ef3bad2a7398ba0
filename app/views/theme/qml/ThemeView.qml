// The theme screen: theme mode, theme colour (swatches with delete mode,
// the variant chooser, reset and add), pure black and the text scale, 24
// apart. Back in delete mode only leaves delete mode.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    property var theme: appThemeSettings
    readonly property var colors: Kit.colors
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    // The back action of the screen: true when it only left delete mode.
    function back() { return theme.back() }
    // In delete mode the screen takes the back key before the app's shortcut
    // sees it, and the app's back action is blocked: back only leaves delete mode.
    Loader { active: view.theme.deleteMode; sourceComponent: SystemBackBlock {} }
    Connections {
        target: view.theme
        function onChanged() { if (view.theme.deleteMode) view.forceActiveFocus() }
    }
    Keys.onShortcutOverride: event => event.accepted = view.theme.deleteMode && (event.key === Qt.Key_Escape || event.key === Qt.Key_Back)
    Keys.onPressed: event => {
        if (view.theme.deleteMode && (event.key === Qt.Key_Escape || event.key === Qt.Key_Back)) {
            view.theme.back()
            event.accepted = true
        }
    }

    Component { id: paletteDialog; PaletteDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }

    Column {
        id: column
        width: view.width
        topPadding: 16
        spacing: 24

        ItemCard {
            width: column.width
            title: appLocalizations.themeMode
            icon: "\u2600"
            Row {
                x: 16
                width: parent.width - 32
                spacing: 16
                Repeater {
                    model: [{ mode: 0, label: appLocalizations.auto, icon: "\u25D0" },
                            { mode: 1, label: appLocalizations.light, icon: "\u2600" },
                            { mode: 2, label: appLocalizations.dark, icon: "\u263E" }]
                    CommonCard {
                        required property var modelData
                        objectName: "mode" + modelData.mode
                        width: (parent.width - 32) / 3
                        height: 56
                        radius: 14
                        selected: view.theme.themeMode === modelData.mode
                        onClicked: view.theme.setThemeMode(modelData.mode)
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Text { text: modelData.icon; font.pixelSize: 18; color: view.colors.onSurface }
                            Text { text: modelData.label; font: Kit.textTheme.labelLarge; color: view.colors.onSurface
                                   anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                }
            }
        }

        ItemCard {
            id: colorCard
            width: column.width
            title: appLocalizations.themeColor
            icon: "\uD83C\uDFA8"
            actions: [
                Button {
                    objectName: "variantButton"
                    visible: !view.theme.deleteMode
                    text: view.theme.variantLabel
                    Material.background: view.colors.primary
                    Material.foreground: view.colors.onPrimary
                    onClicked: Popups.showCommonDialog(view, optionsDialog, {
                        title: appLocalizations.colorSchemes,
                        options: [0, 1, 2, 3, 4, 5, 6, 7, 8],
                        value: view.theme.variantIndex,
                        textOf: i => view.theme.variantLabels[i]
                    }, result => view.theme.chooseVariant(result))
                },
                Item { width: 8; height: 1; visible: resetButton.visible },
                Button {
                    id: resetButton
                    objectName: "resetButton"
                    visible: !view.theme.deleteMode && view.theme.showReset
                    text: appLocalizations.reset
                    Material.background: view.colors.secondaryContainer
                    Material.foreground: view.colors.onSecondaryContainer
                    onClicked: view.theme.reset()
                },
                Button {
                    objectName: "cancelDelete"
                    visible: view.theme.deleteMode
                    text: appLocalizations.cancel
                    Material.background: view.colors.primary
                    Material.foreground: view.colors.onPrimary
                    onClicked: view.theme.cancelDelete()
                }
            ]
            Grid {
                id: swatches
                objectName: "swatches"
                readonly property real inner: colorCard.width - 32
                readonly property int cols: Math.max(3, Math.ceil(inner / 96))
                readonly property real size: (inner - (cols - 1) * 16) / cols
                x: 16
                columns: cols
                spacing: 16
                Repeater {
                    id: swatchRepeater
                    model: view.theme.swatches
                    Item {
                        id: swatch
                        required property var modelData
                        required property int index
                        objectName: "swatch" + index
                        width: swatches.size
                        height: swatches.size
                        scale: area.held ? 0.95 : 1
                        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
                        ColorSchemeBox {
                            anchors.fill: parent
                            primaryColor: swatch.modelData === undefined || swatch.modelData === null ? undefined : swatch.modelData
                            systemColor: appView ? appView.accentColor : "#1976D2"
                            selected: view.theme.selectedIndex === swatch.index
                        }
                        MouseArea {
                            id: area
                            property bool held: false
                            anchors.fill: parent
                            onClicked: view.theme.tapSwatch(swatch.index)
                            onPressAndHold: { held = true; view.theme.longPressSwatch(swatch.index) }
                            onReleased: held = false
                            onCanceled: held = false
                        }
                        RoundButton {
                            objectName: "deleteSwatch"
                            visible: view.theme.markedIndex === swatch.index
                            anchors.centerIn: parent
                            width: 30 + 16
                            height: width
                            text: "\u2715"
                            font.pixelSize: 18
                            Material.background: view.colors.secondaryContainer
                            Material.foreground: view.colors.onSecondaryContainer
                            onClicked: view.theme.deleteMarked()
                        }
                    }
                }
                Item {
                    visible: !view.theme.deleteMode
                    width: swatches.size
                    height: swatches.size
                    RoundButton {
                        objectName: "addColor"
                        anchors.centerIn: parent
                        width: Math.min(parent.width, 72)
                        height: width
                        text: "+"
                        font.pixelSize: 28
                        Material.background: view.colors.secondaryContainer
                        Material.foreground: view.colors.primary
                        onClicked: Popups.showCommonDialog(view, paletteDialog, {}, result => view.theme.addColor(result))
                    }
                }
            }
        }

        ListItem {
            objectName: "pureBlack"
            width: column.width
            leading: Component { Text { text: "\u25D1"; font.pixelSize: 20; color: view.colors.onSurfaceVariant } }
            titleView: Component {
                Text { text: appLocalizations.pureBlackMode; font: Kit.textTheme.titleSmall; color: view.colors.onSurfaceVariant }
            }
            delegate: ({ type: "switch", value: view.theme.pureBlack, onChanged: v => view.theme.setPureBlack(v) })
        }

        Column {
            width: column.width
            ListItem {
                objectName: "textScaleSwitch"
                width: parent.width
                leading: Component { Text { text: "\u1D1B"; font.pixelSize: 20; color: view.colors.onSurfaceVariant } }
                title: appLocalizations.textScale
                delegate: ({ type: "switch", value: view.theme.textScaleEnabled,
                             onChanged: v => view.theme.setTextScaleEnabled(v) })
            }
            Item {
                x: 16
                width: parent.width - 32
                height: slider.implicitHeight
                DisabledMask {
                    anchors.fill: parent
                    disabled: !view.theme.textScaleEnabled
                    Row {
                        width: parent.width
                        spacing: 32
                        GappedSlider {
                            id: slider
                            objectName: "scaleSlider"
                            width: parent.width - percent.width - 32
                            from: 0.8
                            to: 1.4
                            stepSize: 0
                            enabled: view.theme.textScaleEnabled
                            value: view.theme.textScale
                            onMoved: view.theme.setTextScale(value)
                        }
                        Text {
                            id: percent
                            objectName: "scalePercent"
                            anchors.verticalCenter: parent.verticalCenter
                            text: view.theme.scalePercent
                            font: Kit.textTheme.bodyLarge
                            color: view.colors.onSurface
                        }
                    }
                }
            }
        }
        Item { width: 1; height: 64 }
    }
}
