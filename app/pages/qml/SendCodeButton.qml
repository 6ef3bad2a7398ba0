// The e-mail code button at the end of the code field: grey and locked while
// it counts down.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit

Button {
    property var form
    objectName: "sendButton"
    text: form.sendLabel
    enabled: form.canSend
    highlighted: true
    font.capitalization: Font.MixedCase
    Material.background: form.countingDown ? "#9E9E9E" : Kit.colors.primary
    onClicked: form.sendEmailCode()
}
