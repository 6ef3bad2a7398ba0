// The password-reset page: e-mail, the mailed code and a new password.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Account

AccountFormPage {
    id: page
    objectName: "resetPasswordPage"
    property alias controller: ctl
    route: "/reset_password"
    heading: appLocalizations.retrievePassword
    subheading: appLocalizations.resetPasswordDesc
    onBack: ctl.navigateToLogin()
    ResetPasswordPageController { id: ctl }

    ErrorBox { objectName: "errorBox"; visible: ctl.hasError; text: ctl.errorMessage; centered: true }
    AccountField {
        objectName: "emailField"
        glyph: "\u2709"
        label: appLocalizations.email
        hint: appLocalizations.pleaseInputEmail
        error: ctl.emailError
        text: ctl.email
        input.onTextEdited: ctl.email = input.text
    }
    AccountField {
        objectName: "codeField"
        glyph: "\u2709"
        label: appLocalizations.emailVerificationCode
        hint: appLocalizations.emailVerificationCode
        error: ctl.codeError
        text: ctl.emailCode
        input.onTextEdited: ctl.emailCode = input.text
        SendCodeButton { form: ctl }
    }
    AccountField {
        objectName: "passwordField"
        glyph: "lock"
        label: appLocalizations.newPassword
        hint: appLocalizations.newPassword
        error: ctl.passwordError
        secret: true
        obscured: ctl.obscurePassword
        onEyeToggled: ctl.toggleObscurePassword()
        onAccepted: ctl.submit()
        input.onTextEdited: ctl.newPassword = input.text
    }
    SubmitButton {
        objectName: "resetButton"
        label: appLocalizations.resetPassword
        busy: ctl.busy
        onClicked: ctl.submit()
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        Text { anchors.verticalCenter: parent.verticalCenter; text: appLocalizations.rememberPassword; color: Kit.colors.onSurfaceVariant }
        Button { flat: true; font.capitalization: Font.MixedCase; text: appLocalizations.backToLogin; onClicked: ctl.navigateToLogin() }
    }
}
