// The hot-key screen: one row per action with its binding in the primary
// colour; a tap opens the recorder. Where global hot keys cannot work, a
// note under the rows says why.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    property var hotKeys: appHotKeys
    property var recorder: null
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    function openRecorder(action) {
        hotKeys.openRecorder(action)
        recorder = Popups.showCommonDialog(view, recorderComponent, {}, result => {
            view.recorder = null
            if (result === "confirm") view.hotKeys.confirm()
            else if (result === "remove") view.hotKeys.remove()
            else view.hotKeys.dismiss()
        })
    }
    Component { id: recorderComponent; HotKeyRecorder {} }

    Column {
        id: column
        width: view.width
        Repeater {
            model: view.hotKeys.rows
            ListItem {
                id: row
                required property var modelData
                objectName: "hotkey_" + modelData.action
                width: column.width
                title: modelData.title
                subtitleView: Component {
                    Text {
                        text: row.modelData.subtitle
                        font: Kit.textTheme.bodyMedium
                        color: Kit.colors.primary
                    }
                }
                subtitle: modelData.subtitle
                onTapped: view.openRecorder(modelData.action)
            }
        }
        Text {
            objectName: "unsupportedNote"
            visible: text !== ""
            x: 16
            width: column.width - 32
            topPadding: 16
            wrapMode: Text.Wrap
            text: view.hotKeys.unsupportedNote
            font: Kit.textTheme.bodyMedium
            color: Kit.colors.error
        }
    }
}
