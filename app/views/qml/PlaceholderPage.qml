// The page of a route whose screen is not built yet: the app's frame with a
// card naming the route, the ways to the other routes, and the theme and
// language choices that switch live.
import QtQuick
import QtQuick.Controls
import Quarn.Kit
import Quarn.Widgets

CommonScaffold {
    id: page
    property string route
    property string pageTitle

    title: pageTitle
    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: column
            width: Math.min(parent.width - 32, 640)
            x: (parent.width - width) / 2
            y: 16
            spacing: 16

            CommonCard {
                width: parent.width
                info: ({ label: appView.title, icon: "\u25C6" })
                Column {
                    width: parent.width
                    padding: 16
                    spacing: 12
                    Text {
                        width: parent.width - 32
                        wrapMode: Text.Wrap
                        text: page.pageTitle + "  \u00B7  " + page.route
                        color: Kit.colors.onSurface
                        font: Kit.textTheme.titleMedium
                    }
                    Flow {
                        width: parent.width - 32
                        spacing: 8
                        Repeater {
                            model: [["/login", appLocalizations.login], ["/register", appLocalizations.register],
                                    ["/reset_password", appLocalizations.resetPassword],
                                    ["/change_password", appLocalizations.changePassword],
                                    ["/home", appLocalizations.dashboard]]
                            CommonChip {
                                required property var modelData
                                visible: modelData[0] !== page.route
                                label: modelData[1]
                                leadingIcon: "\u2192"
                                onActivated: appView.navigator.pushNamed(modelData[0])
                            }
                        }
                    }
                }
            }

            CommonCard {
                width: parent.width
                kind: CommonCard.Kind.Filled
                info: ({ label: appLocalizations.themeMode, icon: "\u25D0" })
                Flow {
                    width: parent.width
                    padding: 16
                    spacing: 8
                    CommonChip { label: appLocalizations.light; leadingIcon: !appView.dark ? "\u2713" : ""; onActivated: { appView.setThemeMode(1); appView.setPureBlack(false) } }
                    CommonChip { label: appLocalizations.dark; leadingIcon: appView.dark && !appView.pureBlack ? "\u2713" : ""; onActivated: { appView.setThemeMode(2); appView.setPureBlack(false) } }
                    CommonChip { label: appLocalizations.pureBlackMode; leadingIcon: appView.dark && appView.pureBlack ? "\u2713" : ""; onActivated: { appView.setThemeMode(2); appView.setPureBlack(true) } }
                }
            }

            CommonCard {
                width: parent.width
                kind: CommonCard.Kind.Filled
                info: ({ label: appLocalizations.themeColor, icon: "\u25CF" })
                Flow {
                    width: parent.width
                    padding: 16
                    spacing: 12
                    ColorSchemeBox {
                        width: 88
                        systemColor: appView.accentColor
                        selected: appView.primaryColor === undefined
                        onPressed: appView.setPrimaryColor(undefined)
                    }
                    Repeater {
                        model: appView.primaryColors()
                        ColorSchemeBox {
                            required property color modelData
                            width: 88
                            primaryColor: modelData
                            selected: appView.primaryColor !== undefined && Qt.colorEqual(appView.primaryColor, modelData)
                            onPressed: appView.setPrimaryColor(modelData)
                        }
                    }
                }
            }

            CommonCard {
                width: parent.width
                kind: CommonCard.Kind.Filled
                info: ({ label: appLocalizations.language, icon: "\u2637" })
                Flow {
                    width: parent.width
                    padding: 16
                    spacing: 8
                    Repeater {
                        model: appView.supportedLocales
                        CommonChip {
                            required property string modelData
                            label: appLocalizations.texts.lookup(modelData)
                            leadingIcon: appView.localeName === modelData ? "\u2713" : ""
                            onActivated: appView.setLocaleName(modelData)
                        }
                    }
                }
            }

            CommonCard {
                width: parent.width
                height: 96
                NullStatus { anchors.fill: parent; label: appLocalizations.noData }
            }
        }
    }
}
