// The developer page: the developer-mode switch in a card of its own, then
// the options: Logcat, the engine's log level, the toast and log-list tests,
// the crash test (which does nothing) and Clear Data behind a confirmation.
// `st` (a DeveloperController) is made for this page.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

Flickable {
    id: view
    objectName: "developerView"
    property var source: typeof appDeveloper !== "undefined" ? appDeveloper : null
    readonly property var st: source ? source.create(view) : null
    property var colors: Kit.colors
    contentHeight: column.implicitHeight + 32
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    component Group: Rectangle {
        default property alias rows: groupColumn.data
        width: parent ? parent.width : 0
        height: groupColumn.implicitHeight
        radius: 14
        color: Kit.colors.surfaceContainer
        clip: true
        Column { id: groupColumn; width: parent.width; spacing: 2 }
    }

    Column {
        id: column
        x: 16
        y: 16
        width: view.width - 32
        spacing: 12

        Group {
            ListItem {
                objectName: "developer_mode"
                width: parent.width
                title: appLocalizations.developerMode
                delegate: ({ type: "switch", value: view.st ? view.st.developerMode : false,
                             onChanged: v => view.st.setDeveloperMode(v) })
            }
        }

        ListHeader { width: column.width; title: appLocalizations.options }
        Group {
            ListItem {
                objectName: "developer_logcat"
                width: parent.width
                title: appLocalizations.logcat
                subtitle: appLocalizations.logcatDesc
                delegate: ({ type: "switch", value: view.st ? view.st.openLogs : false,
                             onChanged: v => view.st.setOpenLogs(v) })
            }
            ListItem {
                objectName: "developer_logLevel"
                width: parent.width
                title: appLocalizations.logLevel
                subtitle: view.st ? view.st.logLevel : ""
                leading: Component { Text { text: "\u24D8"; font.pixelSize: 20; color: view.colors.onSurfaceVariant } }
                delegate: ({ type: "options", title: appLocalizations.logLevel,
                             options: view.st ? view.st.logLevels : [], value: view.st ? view.st.logLevel : "",
                             textOf: o => String(o), onChanged: o => view.st.chooseLogLevel(o) })
            }
            ListItem {
                objectName: "developer_messageTest"
                width: parent.width
                title: appLocalizations.messageTest
                onTapped: view.st.messageTest()
            }
            ListItem {
                objectName: "developer_logsTest"
                width: parent.width
                title: appLocalizations.logsTest
                onTapped: view.st.logsTest()
            }
            ListItem {
                objectName: "developer_crashTest"
                width: parent.width
                title: appLocalizations.crashTest
                onTapped: view.st.crashTest()
            }
            ListItem {
                objectName: "developer_clearData"
                width: parent.width
                title: appLocalizations.clearData
                onTapped: Popups.showCommonDialog(view, clearDialog, {}, answer => view.st.clearData(answer))
            }
        }
    }

    Component {
        id: clearDialog
        CommonDialog {
            id: dialog
            objectName: "clearDataDialog"
            title: appLocalizations.clearData
            actions: [
                Button {
                    objectName: "clearDataCancel"
                    flat: true
                    text: appLocalizations.cancel
                    onClicked: dialog.closeWith(false)
                },
                Button {
                    objectName: "clearDataConfirm"
                    text: appLocalizations.confirm
                    palette.buttonText: dialog.colors.onError
                    background: Rectangle {
                        implicitWidth: 88
                        implicitHeight: 40
                        radius: 20
                        color: dialog.colors.error
                    }
                    onClicked: dialog.closeWith(true)
                }
            ]
            Text {
                x: 24
                width: parent.width - 48
                wrapMode: Text.Wrap
                text: "确定要清除所有缓存数据吗？此操作将清除应用配置和偏好设置。"
                color: dialog.colors.onSurfaceVariant
                font: Kit.textTheme.bodyMedium
            }
        }
    }
}
