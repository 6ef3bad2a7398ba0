// The change-password page: the current password and the new one twice;
// a success signs the user out to the sign-in page.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Account

Item {
    id: page
    objectName: "changePasswordPage"
    property alias controller: ctl
    property string route: "/change_password"
    readonly property string title: appLocalizations.changePassword
    readonly property var colors: Kit.colors
    Material.theme: Kit.dark ? Material.Dark : Material.Light
    Material.accent: colors.primary
    Material.foreground: colors.onSurface
    ChangePasswordPageController { id: ctl }

    Rectangle { anchors.fill: parent; color: page.colors.surface }
    // The app bar: transparent, flat, its title at the start.
    Row {
        id: bar
        x: 4
        height: 56
        spacing: 4
        ToolButton {
            anchors.verticalCenter: parent.verticalCenter
            text: "\u2190"
            font.pixelSize: 22
            onClicked: if (appView.navigator.canPop) appView.navigator.pop()
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: appLocalizations.changePassword
            color: page.colors.onSurface
            font.pixelSize: 20
        }
    }
    Flickable {
        anchors.fill: parent
        anchors.topMargin: bar.height
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: column
            width: Math.min(parent.width - 48, 450 - 48)
            x: (parent.width - width) / 2
            y: 16
            spacing: 16
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 88
                height: 88
                radius: 44
                color: Qt.alpha(page.colors.primary, 0.12)
                Glyph { anchors.centerIn: parent; name: "lock"; size: 40; color: page.colors.primary }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: appLocalizations.changePassword
                color: page.colors.onSurface
                font.pixelSize: 24
                font.bold: true
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: appLocalizations.pleaseInputCurrentAndNewPassword
                color: page.colors.onSurfaceVariant
                font.pixelSize: 14
            }
            Repeater {
                model: [
                    { key: "current", label: appLocalizations.currentPassword, hint: appLocalizations.pleaseInputCurrentPassword, glyph: "lockClock" },
                    { key: "new", label: appLocalizations.newPassword, hint: appLocalizations.pleaseInputNewPassword, glyph: "lock" },
                    { key: "confirm", label: appLocalizations.confirmNewPassword, hint: appLocalizations.inputNewPasswordAgain, glyph: "lockPerson" }
                ]
                Rectangle {
                    id: box
                    required property var modelData
                    property bool obscured: true
                    width: column.width
                    height: field.implicitHeight + 16
                    radius: 12
                    color: Qt.alpha(page.colors.primary, 0.06)
                    AccountField {
                        id: field
                        objectName: box.modelData.key + "Field"
                        x: 12
                        y: 8
                        width: parent.width - 24
                        glyph: box.modelData.glyph
                        label: box.modelData.label
                        hint: box.modelData.hint
                        secret: true
                        struckWhileHidden: true
                        obscured: box.obscured
                        onEyeToggled: box.obscured = !box.obscured
                        error: box.modelData.key === "current" ? ctl.currentError
                             : box.modelData.key === "new" ? ctl.newError : ctl.confirmError
                        input.onTextEdited: {
                            if (box.modelData.key === "current") ctl.currentPassword = input.text
                            else if (box.modelData.key === "new") ctl.newPassword = input.text
                            else ctl.confirmPassword = input.text
                        }
                    }
                }
            }
            Rectangle {
                objectName: "submitButton"
                width: parent.width
                height: 56
                radius: 14
                // The primary colour to the same with its blue raised by 40.
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: page.colors.primary }
                    GradientStop { position: 1; color: Qt.rgba(page.colors.primary.r, page.colors.primary.g, Math.min(1, page.colors.primary.b + 40 / 255), 1) }
                }
                opacity: ctl.loading ? 0.6 : 1
                Row {
                    anchors.centerIn: parent
                    spacing: 8
                    visible: !ctl.loading
                    Glyph { anchors.verticalCenter: parent.verticalCenter; name: "lock"; color: "white" }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: appLocalizations.confirmModify; color: "white"; font.pixelSize: 16; font.bold: true }
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: ctl.loading
                    running: visible
                    width: 24
                    height: 24
                    Material.accent: "white"
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: !ctl.loading
                    onClicked: ctl.submit()
                }
            }
        }
    }
}
