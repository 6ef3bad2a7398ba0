// The sign-in page: a wide layout (brand panel beside the form) above 700
// logical pixels, a narrow one (the form on a card) otherwise; the language,
// theme and customer-service buttons at the top left and the configuration
// retry button at the top right. Every decision is the controller's.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quarn.Kit
import Quarn.Widgets
import Quarn.Account

Item {
    id: page
    objectName: "loginPage"
    readonly property var colors: Kit.colors
    readonly property bool wide: LoginLayout.wide(width)
    readonly property bool dark: Kit.dark
    property alias controller: ctl
    Material.theme: Kit.dark ? Material.Dark : Material.Light
    Material.accent: colors.primary
    Material.primary: colors.primary
    Material.foreground: colors.onSurface
    /// The route the page was opened under ("/" or "/login") and its title.
    property string route: "/"
    readonly property string title: appLocalizations.login

    LoginPageController { id: ctl }
    Component.onCompleted: {
        const stack = appView.navigator.stack
        if (stack.length > 0) route = stack[stack.length - 1]
        ctl.start()
    }

    // Background: the picture behind the wide layout; the gradient of the
    // primary colour (light) or the plain surface (dark) behind the narrow one.
    Image {
        objectName: "loginBackground"
        anchors.fill: parent
        visible: page.wide
        source: "qrc:/assets/images/bgm.jpg"
        fillMode: Image.PreserveAspectCrop
        asynchronous: false
    }
    DiagonalGradient {
        objectName: "loginGradient"
        anchors.fill: parent
        visible: !page.wide && !page.dark
        from: page.colors.primary
        to: Qt.lighter(page.colors.primary, 1.5)
    }
    Rectangle {
        anchors.fill: parent
        visible: !page.wide && page.dark
        color: page.colors.surface
    }

    // ---- wide layout -------------------------------------------------------
    Row {
        anchors.fill: parent
        visible: page.wide
        Item {
            id: brandSide
            width: parent.width * 0.4
            height: parent.height
            Rectangle {
                anchors.fill: parent
                color: Qt.rgba(0, 0, 0, page.dark ? 0.6 : 0.35)
            }
            Column {
                objectName: "brandPanel"
                anchors.centerIn: parent
                spacing: 16
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 160
                    height: 160
                    radius: 80
                    color: Qt.rgba(1, 1, 1, 0.16)
                    border.color: Qt.rgba(1, 1, 1, 0.35)
                    Canvas {
                        anchors.centerIn: parent
                        width: 72
                        height: 84
                        onPaint: {
                            const c = getContext("2d")
                            c.reset()
                            c.fillStyle = "white"
                            c.beginPath()
                            c.moveTo(36, 0)
                            c.lineTo(72, 14)
                            c.bezierCurveTo(72, 50, 56, 72, 36, 84)
                            c.bezierCurveTo(16, 72, 0, 50, 0, 14)
                            c.closePath()
                            c.fill()
                        }
                    }
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Veskora"
                    color: "white"
                    font.pixelSize: 36
                    font.bold: true
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    // Wrapped within the panel, which is narrower than the line in some languages.
                    width: Math.min(implicitWidth, parent.parent.width - 32)
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    text: appLocalizations.safeAndEfficientNetworkManagementTool
                    color: "white"
                    font.pixelSize: 15
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
                objectName: "wideFooter"
                // The current year (local time) and the display title.
                text: LoginLayout.currentYear() + " Veskora"
                color: Qt.rgba(1, 1, 1, 0.8)
                font.pixelSize: 12
            }
        }
        Rectangle {
            width: parent.width * 0.6
            height: parent.height
            color: page.colors.surface
            Flickable {
                anchors.fill: parent
                contentWidth: width
                contentHeight: Math.max(height, wideColumn.implicitHeight + 96)
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Column {
                    id: wideColumn
                    objectName: "wideForm"
                    width: Math.min(420, parent.width - 64)
                    // On whole pixels: the sign-in button's shadow, drawn
                    // through a layer, breaks up on half a pixel.
                    x: Math.round((parent.width - width) / 2)
                    y: Math.round(Math.max(48, (parent.height - implicitHeight) / 2))
                    spacing: 16
                    Loader {
                        width: parent.width
                        active: page.wide
                        sourceComponent: formBlock
                        property bool captions: true
                    }
                }
            }
        }
    }

    // ---- narrow layout -----------------------------------------------------
    Flickable {
        anchors.fill: parent
        visible: !page.wide
        contentWidth: width
        contentHeight: Math.max(height, narrowColumn.implicitHeight + 140)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: narrowColumn
            width: parent.width
            y: Math.round(Math.max(96, (parent.height - implicitHeight) / 2))  // whole pixels, as above
            spacing: 12
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Veskora"
                color: "white"
                font.pixelSize: 34
                font.bold: true
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: appLocalizations.safeAndEfficientNetworkManagementTool
                color: "white"
                font.pixelSize: 14
            }
            Item { width: 1; height: 8 }
            Rectangle {
                id: card
                objectName: "loginCard"
                anchors.horizontalCenter: parent.horizontalCenter
                width: LoginLayout.cardWidth(page.width)
                height: cardLoader.height + 48
                radius: 16
                color: page.colors.surfaceContainerLow
                Loader {
                    id: cardLoader
                    x: 24
                    y: 24
                    width: parent.width - 48
                    active: !page.wide
                    sourceComponent: formBlock
                    property bool captions: false
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 8
                objectName: "narrowFooter"
                text: LoginLayout.currentYear() + " Veskora"
                color: page.dark ? page.colors.onSurfaceVariant : Qt.rgba(1, 1, 1, 0.85)
                font.pixelSize: 12
            }
        }
    }

    // The title, the error box and the form; `captions` puts the labels above the fields.
    Component {
        id: formBlock
        Column {
            id: form
            readonly property bool captions: parent ? parent.captions : false
            width: parent ? parent.width : 300
            spacing: 14
            Text {
                text: appLocalizations.login
                color: page.colors.primary
                font.pixelSize: form.captions ? 32 : 26
                font.bold: true
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: appLocalizations.welcomeBackPleaseLoginYourAccount
                color: page.colors.onSurfaceVariant
                font.pixelSize: 14
            }
            ErrorBox {
                objectName: "errorBox"
                visible: ctl.hasError
                text: ctl.errorMessage
                icon: ctl.errorIcon
            }
            AccountField {
                objectName: "emailField"
                caption: form.captions
                glyph: "\u2709"
                label: appLocalizations.email
                hint: appLocalizations.pleaseInputYourEmail
                error: ctl.emailError
                text: ctl.email
                enabled: !ctl.isAutoLoggingIn
                input.inputMethodHints: Qt.ImhEmailCharactersOnly
                input.onTextEdited: ctl.email = input.text
                input.onAccepted: passwordField.input.forceActiveFocus()
            }
            AccountField {
                id: passwordField
                objectName: "passwordField"
                caption: form.captions
                glyph: "lock"
                label: appLocalizations.password
                hint: appLocalizations.pleaseInputPassword
                error: ctl.passwordError
                secret: true
                obscured: ctl.obscurePassword
                text: ctl.password
                enabled: !ctl.isAutoLoggingIn
                input.onTextEdited: ctl.password = input.text
                onEyeToggled: ctl.toggleObscurePassword()
                onAccepted: ctl.login()
            }
            Row {
                width: parent.width
                Repeater {
                    model: [
                        { label: appLocalizations.rememberMe, checked: ctl.rememberAccount, other: ctl.autoLoginEnabled, which: "remember" },
                        { label: appLocalizations.autoLogin, checked: ctl.autoLoginEnabled, other: ctl.rememberAccount, which: "auto" }
                    ]
                    CheckBox {
                        required property var modelData
                        width: form.width / 2
                        text: modelData.label
                        checked: modelData.checked
                        // While one box is ticked the other and its label are disabled.
                        enabled: !modelData.other
                        onToggled: {
                            if (modelData.which === "remember") ctl.rememberAccount = checked
                            else ctl.autoLoginEnabled = checked
                        }
                    }
                }
            }
            Button {
                objectName: "signInButton"
                width: parent.width
                height: 52
                highlighted: true
                Material.background: page.colors.primary
                Material.foreground: "white"
                enabled: ctl.buttonKind === "action"
                onClicked: ctl.login()
                contentItem: Item {
                    Row {
                        anchors.centerIn: parent
                        spacing: 10
                        BusyIndicator {
                            visible: ctl.buttonKind !== "action"
                            running: visible
                            width: ctl.buttonKind === "loading" ? 28 : 22
                            height: width
                            Material.accent: "white"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            visible: ctl.buttonKind !== "loading"
                            text: ctl.buttonKind === "configLoading" ? appLocalizations.loadingConfig : appLocalizations.login
                            color: "white"
                            font.pixelSize: 16
                            font.bold: ctl.buttonKind === "action"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            visible: ctl.buttonKind === "action"
                            text: "\u279C"
                            color: "white"
                            font.pixelSize: 16
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
            Item {
                width: parent.width
                height: registerButton.height
                Button {
                    id: registerButton
                    objectName: "registerLink"
                    flat: true
                    anchors.left: parent.left
                    font.capitalization: Font.MixedCase
                    text: "\u271A  " + appLocalizations.registerAccount
                    onClicked: ctl.navigateToRegister()
                }
                Button {
                    objectName: "forgotPasswordLink"
                    flat: true
                    anchors.right: parent.right
                    font.capitalization: Font.MixedCase
                    text: "?  " + appLocalizations.forgotPassword
                    onClicked: ctl.navigateToResetPassword()
                }
            }
        }
    }

    // ---- top-left buttons: language, theme, customer service ---------------
    Rectangle {
        x: 16
        y: 44
        height: 40
        width: topLeft.width + 16
        radius: 20
        color: Qt.rgba(1, 1, 1, 0.18)
        Row {
            id: topLeft
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 25
            ToolButton {
                id: languageButton
                objectName: "languageButton"
                height: 36
                readonly property string label: LoginLayout.languageLabel(appView.storedLocale)
                contentItem: Row {
                    spacing: 4
                    Text { text: "\u6587"; color: "white"; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        visible: languageButton.label !== ""
                        text: languageButton.label
                        color: "white"
                        font.pixelSize: 11
                        font.bold: true
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                ToolTip.visible: hovered
                ToolTip.text: appLocalizations.language
                onClicked: languageMenu.open()
                Menu {
                    id: languageMenu
                    objectName: "languageMenu"
                    y: parent.height
                    // Items put into the menu itself (a Repeater would leave a row of its own and
                    // items the menu does not close on).
                    Instantiator {
                        model: LoginLayout.languages(appView.storedLocale)
                        delegate: MenuItem {
                            required property var modelData
                            objectName: "language_" + modelData.value
                            contentItem: Row {
                                spacing: 8
                                Text { width: 16; text: modelData.current ? "\u2713" : ""; color: page.colors.primary }
                                Text {
                                    text: modelData.label
                                    color: modelData.current ? page.colors.primary : page.colors.onSurface
                                    font.bold: modelData.current
                                }
                            }
                            // The switch rebuilds this list, and with it the item being triggered:
                            // the menu closes first and the language changes just after.
                            onTriggered: {
                                languageMenu.close()
                                Qt.callLater(page.chooseLocale, modelData.value === "system" ? "" : modelData.value)
                            }
                        }
                        onObjectAdded: (index, object) => languageMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => languageMenu.removeItem(object)
                    }
                }
            }
            ToolButton {
                objectName: "themeButton"
                height: 36
                contentItem: Item {
                    implicitWidth: 22
                    implicitHeight: 22
                    Text { anchors.centerIn: parent; text: "\u25D0"; color: "white"; font.pixelSize: 20 }
                    Rectangle {
                        objectName: "themeDot"
                        readonly property var dot: LoginLayout.themeDot(appView.themeMode)
                        visible: dot !== undefined
                        color: dot !== undefined ? dot : "transparent"
                        width: 8
                        height: 8
                        radius: 4
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                    }
                }
                ToolTip.visible: hovered
                ToolTip.text: appLocalizations.themeMode
                onClicked: themeMenu.open()
                Menu {
                    id: themeMenu
                    objectName: "themeMenu"
                    y: parent.height
                    // Room for the longest label beside the pure-black switch.
                    width: Math.max(implicitWidth, 280)
                    component ThemeModeItem: MenuItem {
                        property int mode
                        property string glyph
                        property string label
                        readonly property bool current: appView.themeMode === mode
                        objectName: "themeMode_" + mode
                        text: glyph + "  " + label + (current ? "   \u2713" : "")
                        font.bold: current
                        Material.foreground: current ? page.colors.primary : page.colors.onSurface
                        onTriggered: appView.setThemeMode(mode)
                    }
                    ThemeModeItem { mode: 0; glyph: "\u25D1"; label: appLocalizations.auto }
                    ThemeModeItem { mode: 1; glyph: "\u2600"; label: appLocalizations.light }
                    ThemeModeItem { mode: 2; glyph: "\u263E"; label: appLocalizations.dark }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "pureBlackItem"
                        text: "\u25D2  " + appLocalizations.pureBlackMode
                        rightPadding: pureBlackSwitch.width + 16
                        highlighted: appView.pureBlack
                        onTriggered: appView.setPureBlack(!appView.pureBlack)
                        Switch {
                            id: pureBlackSwitch
                            objectName: "pureBlackSwitch"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            checked: appView.pureBlack
                            onToggled: { appView.setPureBlack(checked); themeMenu.close() }
                        }
                    }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "themeColorItem"
                        text: "\u25D0  " + appLocalizations.themeColor
                        onTriggered: page.showColorPicker()
                        Rectangle {
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 14
                            radius: 7
                            color: page.colors.primary
                        }
                    }
                }
            }
            ToolButton {
                objectName: "customerServiceButton"
                visible: ctl.showCustomerService
                height: 36
                contentItem: Text { text: "\u260E"; color: "white"; font.pixelSize: 20; horizontalAlignment: Text.AlignHCenter }
                ToolTip.visible: hovered
                ToolTip.text: appLocalizations.onlineCustomerService
                onClicked: ctl.customerServiceTap()
            }
        }
    }

    // ---- top-right retry button --------------------------------------------
    RoundButton {
        objectName: "refreshButton"
        visible: ctl.showRefreshButton
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 44
        width: 44
        height: 44
        Material.background: page.colors.primary
        // Primary while the configuration loads, with the spinner: a tap then
        // does nothing (the controller runs one load at a time).
        onClicked: ctl.loadOssConfig()
        ToolTip.visible: hovered
        ToolTip.text: appLocalizations.tryAgainGetConfig
        contentItem: Item {
            BusyIndicator {
                objectName: "retrySpinner"
                anchors.centerIn: parent
                visible: ctl.isLoadingConfig
                running: visible
                width: 24
                height: 24
                Material.accent: "white"
            }
            Text {
                anchors.centerIn: parent
                visible: !ctl.isLoadingConfig
                text: "\u21BB"
                color: "white"
                font.pixelSize: 22
            }
        }
    }

    ColorPickerDialog {
        id: picker
        objectName: "colorPicker"
        parent: Overlay.overlay
        windowWidth: page.width
        onPicked: color => appView.setPrimaryColor(color)
    }
    function chooseLocale(name) { appView.setLocaleName(name) }

    function showColorPicker() {
        picker.windowWidth = page.width
        picker.swatches = LoginLayout.swatches(appView.primaryColors(), appView.primaryColor)
        picker.open()
    }
}
