// The recorder: its focus scope takes every key, so no shortcut of the app
// (the close-window one included) fires while recording; presses and
// releases go to the controller by native scan code. It closes with
// "remove" or "confirm"; a tap outside closes it with nothing.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonDialog {
    id: dialog
    property var hotKeys: appHotKeys
    title: hotKeys.recorderTitle
    closePolicy: Popup.CloseOnPressOutside
    onOpened: scope.forceActiveFocus()

    FocusScope {
        id: scope
        objectName: "recorderScope"
        width: 300
        height: Math.max(48, body.implicitHeight)
        focus: true
        Keys.onShortcutOverride: event => event.accepted = true
        Keys.onPressed: event => { dialog.hotKeys.keyPressed(event.nativeScanCode); event.accepted = true }
        Keys.onReleased: event => { dialog.hotKeys.keyReleased(event.nativeScanCode); event.accepted = true }
        Item {
            id: body
            width: parent.width
            implicitHeight: dialog.hotKeys.recordedKey === "" ? hint.implicitHeight : caps.implicitHeight
            Text {
                id: hint
                visible: dialog.hotKeys.recordedKey === ""
                width: parent.width
                wrapMode: Text.Wrap
                text: appLocalizations.pressKeyboard
                font: Kit.textTheme.titleMedium
                color: Kit.colors.onSurface
            }
            Row {
                id: caps
                objectName: "keyCaps"
                visible: dialog.hotKeys.recordedKey !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                Repeater {
                    model: dialog.hotKeys.recordedModifiers
                    KeyboardKeyBox { required property string modelData; label: modelData }
                }
                Text {
                    visible: dialog.hotKeys.recordedModifiers.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: "+"
                    font: Kit.textTheme.titleMedium
                    color: Kit.colors.onSurface
                }
                KeyboardKeyBox { label: dialog.hotKeys.recordedKey }
            }
        }
    }
    actions: [
        Button { objectName: "remove"; flat: true; text: appLocalizations.remove; onClicked: dialog.closeWith("remove") },
        Item { width: 8; height: 1 },
        Button { objectName: "confirm"; flat: true; text: appLocalizations.confirm; onClicked: dialog.closeWith("confirm") }
    ]
}
