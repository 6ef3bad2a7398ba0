// The tools page: the "More" destinations (no section without items), the
// settings rows with the language picker, and the other rows. As a sheet
// builder it is shown in a side sheet (at most 600 wide, blurred) or pushed
// as a page on the mobile view.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets
import Quarn.Views.Theme
import Quarn.Views.HotKey
import Quarn.Views.ApplicationSetting
import Quarn.Views.Config
import Quarn.Views.Resources
import Quarn.Views.Logs
import Quarn.Views.Developer
import Quarn.Views.About

AdaptiveSheetScaffold {
    id: page
    property var tools: appTools
    readonly property var colors: Kit.colors
    title: appLocalizations.tools

    Component { id: themeScreen; ThemeView {} }
    Component { id: hotKeyScreen; HotKeyView {} }
    Component { id: applicationScreen; ApplicationSettingView {} }
    Component { id: configScreen; ConfigView {} }
    Component { id: developerScreen; DeveloperView {} }
    Component { id: aboutScreen; AboutView {} }
    Component { id: resourcesScreen; ResourcesView {} }
    Component { id: logsScreen; LogsView {} }

    function openRow(title, screen, wrap) {
        return { type: "open", page: screen, title: title, blur: true, wrap: wrap, actions: [] }
    }
    component Icon: Text {
        width: 24
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 20
        color: page.colors.onSurfaceVariant
    }

    Flickable {
        id: list
        objectName: "toolsList"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // The offset of the last opening, once the page and its rows have their sizes.
        property bool restored: false
        function restore() {
            if (restored || height <= 0 || contentHeight <= height) return
            restored = true
            contentY = Math.min(page.tools.scrollPosition, contentHeight - height)
        }
        onHeightChanged: restore()
        onContentHeightChanged: restore()
        onMovementEnded: page.tools.scrollPosition = contentY
        Column {
            id: column
            width: list.width

            ListHeader {
                objectName: "moreHeader"
                visible: page.tools.moreItems.length > 0
                width: column.width
                title: appLocalizations.more
            }
            Repeater {
                model: page.tools.moreItems
                ListItem {
                    id: moreRow
                    required property var modelData
                    objectName: "more_" + modelData.label
                    width: column.width
                    title: modelData.title
                    subtitle: modelData.subtitle
                    leading: Component { Icon { text: moreRow.modelData.label === "logs" ? "\uD83D\uDC1E" : "\uD83D\uDDC4" } }
                    // The logs view brings its own frame (search, toggle, export).
                    delegate: modelData.label === "logs" ? page.openRow(modelData.title, logsScreen, false)
                                                         : page.openRow(modelData.title, resourcesScreen, true)
                }
            }

            ListHeader { objectName: "settingsHeader"; width: column.width; title: appLocalizations.settings }
            ListItem {
                objectName: "language"
                width: column.width
                title: appLocalizations.language
                subtitle: page.tools.localeSubtitle
                leading: Component { Icon { text: "\uD83C\uDF10" } }
                delegate: ({ type: "options", title: appLocalizations.language, options: page.tools.localeOptions,
                             value: page.tools.localeValue, textOf: o => page.tools.localeText(o),
                             onChanged: o => page.tools.chooseLocale(o) })
            }
            ListItem {
                objectName: "theme"
                width: column.width
                title: appLocalizations.theme
                subtitle: appLocalizations.themeDesc
                leading: Component { Icon { text: "\uD83D\uDD8C" } }
                delegate: page.openRow(appLocalizations.theme, themeScreen, true)
            }
            ListItem {
                objectName: "hotkey"
                width: column.width
                title: appLocalizations.hotkeyManagement
                subtitle: appLocalizations.hotkeyManagementDesc
                leading: Component { Icon { text: "\u2328" } }
                delegate: page.openRow(appLocalizations.hotkeyManagement, hotKeyScreen, true)
            }
            ListItem {
                objectName: "config"
                width: column.width
                title: appLocalizations.basicConfig
                subtitle: appLocalizations.basicConfigDesc
                leading: Component { Icon { text: "\u270E" } }
                delegate: page.openRow(appLocalizations.basicConfig, configScreen, true)
            }
            ListItem {
                objectName: "application"
                width: column.width
                title: appLocalizations.application
                subtitle: appLocalizations.applicationDesc
                leading: Component { Icon { text: "\u2699" } }
                delegate: page.openRow(appLocalizations.application, applicationScreen, true)
            }

            ListHeader { objectName: "otherHeader"; width: column.width; title: appLocalizations.other }
            ListItem {
                objectName: "developer"
                visible: page.tools.developerMode
                width: column.width
                title: appLocalizations.developerMode
                leading: Component { Icon { text: "\uD83D\uDEE0" } }
                delegate: page.openRow(appLocalizations.developerMode, developerScreen, true)
            }
            ListItem {
                objectName: "about"
                width: column.width
                title: appLocalizations.about
                leading: Component { Icon { text: "\u24D8" } }
                delegate: page.openRow(appLocalizations.about, aboutScreen, true)
            }
        }
    }
}
