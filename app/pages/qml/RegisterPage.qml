// The registration page: a loader until the guest configuration is there,
// then the form it asks for (code field, required invite code, e-mail
// suffixes).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Account

Item {
    id: page
    objectName: "registerPage"
    property alias controller: ctl
    property string route: "/register"
    readonly property string title: appLocalizations.register
    RegisterPageController {
        id: ctl
        onSuccessShown: text => { snackText.text = text; snackBar.visible = true; snackTimer.restart() }
    }
    Component.onCompleted: ctl.start()

    // The loader: the light gradient in both themes, a white spinner and text.
    Item {
        anchors.fill: parent
        visible: ctl.loadingConfig
        DiagonalGradient {
            anchors.fill: parent
            from: Qt.alpha(Kit.colors.primary, 0.8)
            to: Qt.alpha(Kit.colors.secondary, 0.8)
        }
        Column {
            anchors.centerIn: parent
            spacing: 16
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; Material.accent: "white" }
            Text { text: appLocalizations.loadingConfig; color: "white"; font.pixelSize: 16 }
        }
    }

    AccountFormPage {
        anchors.fill: parent
        visible: !ctl.loadingConfig
        heading: appLocalizations.createAccount
        subheading: appLocalizations.joinUs
        onBack: ctl.navigateToLogin()

        ErrorBox { objectName: "errorBox"; visible: ctl.hasError; text: ctl.errorMessage; centered: true }
        AccountField {
            objectName: "emailField"
            glyph: "\u2709"
            label: appLocalizations.email
            hint: ctl.suffixes.length > 0 ? appLocalizations.emailInput : appLocalizations.pleaseInputFullEmail
            error: ctl.emailError
            input.onTextEdited: ctl.emailField = input.text
            ComboBox {
                id: suffixBox
                objectName: "suffixBox"
                visible: ctl.suffixes.length > 0
                // As wide as the widest suffix, within bounds; a longer one ends in an ellipsis.
                width: visible ? Math.max(150, Math.min(240, widest.advanceWidth + 12 + 8 + leftPadding + rightPadding
                                                             + (indicator ? indicator.width : 0))) : 0
                TextMetrics {
                    id: widest
                    font: suffixBox.font
                    text: ctl.suffixes.reduce((a, b) => b.length > a.length ? b : a, "")
                }
                contentItem: Text {
                    leftPadding: 12
                    rightPadding: suffixBox.indicator ? suffixBox.indicator.width : 0
                    text: suffixBox.displayText
                    font: suffixBox.font
                    color: Kit.colors.onSurface
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                model: ctl.suffixes
                displayText: currentIndex < 0 ? "@" + appLocalizations.domainInput : currentText
                currentIndex: ctl.suffixes.indexOf(ctl.selectedSuffix)
                onActivated: index => ctl.selectedSuffix = ctl.suffixes[index]
            }
        }
        AccountField {
            objectName: "passwordField"
            glyph: "lock"
            label: appLocalizations.password
            hint: appLocalizations.pleaseInputPassword
            error: ctl.passwordError
            secret: true
            obscured: ctl.obscurePassword
            onEyeToggled: ctl.toggleObscurePassword()
            input.onTextEdited: ctl.password = input.text
        }
        AccountField {
            objectName: "inviteField"
            glyph: "\u2709"
            label: ctl.inviteRequired ? appLocalizations.inviteCodeInputRequired : appLocalizations.inviteCodeInput
            hint: ctl.inviteRequired ? appLocalizations.inviteCodeInputRequiredDesc : appLocalizations.inviteCodeInputDesc
            error: ctl.inviteError
            text: ctl.inviteCode
            input.onTextEdited: ctl.inviteCode = input.text
        }
        AccountField {
            objectName: "codeField"
            visible: ctl.verificationRequired
            glyph: "\u2709"
            label: appLocalizations.emailVerificationCode
            hint: appLocalizations.emailVerificationCode
            error: ctl.codeError
            input.onTextEdited: ctl.emailCode = input.text
            SendCodeButton { form: ctl }
        }
        SubmitButton {
            objectName: "registerButton"
            label: appLocalizations.register
            busy: ctl.busy
            onClicked: ctl.submit()
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            Text { anchors.verticalCenter: parent.verticalCenter; text: appLocalizations.alreadyHaveAccount; color: Kit.colors.onSurfaceVariant }
            Button { flat: true; font.capitalization: Font.MixedCase; text: appLocalizations.backToLogin; onClicked: ctl.navigateToLogin() }
        }
    }

    // The green snack bar of a success (the invite code filled from the clipboard), 2 s.
    Rectangle {
        id: snackBar
        objectName: "successSnackBar"
        visible: false
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 32, snackText.implicitWidth + 32)
        height: 48
        radius: 4
        color: "#4CAF50"
        Text {
            id: snackText
            objectName: "successSnackText"
            anchors.fill: parent
            leftPadding: 16; rightPadding: 16
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            color: "white"
            font.pixelSize: 14
        }
        Timer { id: snackTimer; interval: 2000; onTriggered: snackBar.visible = false }
    }
}
