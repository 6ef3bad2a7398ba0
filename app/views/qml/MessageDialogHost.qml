// Shows the dialogs that the state asks the dialog service for (a message as
// a common dialog, an update offer as its own dialog) and answers the service
// when each closes.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Item {
    id: host
    anchors.fill: parent
    required property QtObject service

    Component {
        id: messageDialog
        CommonDialog {
            id: dialog
            objectName: "messageDialog"
            property int requestId
            property string message
            property bool cancelable
            property string cancelText
            property string confirmText
            property bool answered: false
            parent: host
            TextEdit {
                objectName: "messageDialogText"
                width: dialog.bodyWidth
                text: dialog.message
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: dialog.colors.onSurfaceVariant
                font: Kit.textTheme.bodyMedium
            }
            actions: [
                Button {
                    objectName: "messageCancel"
                    visible: dialog.cancelable
                    flat: true
                    text: dialog.cancelText
                    onClicked: dialog.closeWith(false)
                },
                Button {
                    objectName: "messageConfirm"
                    flat: true
                    text: dialog.confirmText
                    onClicked: dialog.closeWith(true)
                }
            ]
            onFinished: value => { answered = true; host.service.finish(requestId, value) }
            onClosed: {
                if (!answered) host.service.finish(requestId, undefined)
                destroy()
            }
        }
    }
    Component {
        id: updateDialog
        UpdateDialog {
            property int requestId
            property bool answered: false
            parent: host
            onFinished: value => { answered = true; host.service.finish(requestId, value) }
            onClosed: {
                if (!answered) host.service.finish(requestId, undefined)
                destroy()
            }
        }
    }
    Connections {
        target: host.service
        function onMessageRequested(id, title, message, cancelable, cancelText, confirmText) {
            const d = messageDialog.createObject(host, { requestId: id, title: title, message: message,
                                                         cancelable: cancelable, cancelText: cancelText,
                                                         confirmText: confirmText })
            d.open()
        }
        function onUpdateRequested(id, title, version, platform, notes, cancelText, downloadText) {
            const d = updateDialog.createObject(host, { requestId: id, title: title, version: version,
                                                        platform: platform, notes: notes, cancelText: cancelText,
                                                        downloadText: downloadText })
            d.open()
        }
    }
}
