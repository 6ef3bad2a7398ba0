// A settings row. Its behaviour is chosen by `delegate`, a plain object:
//   { type: "plain" }                                   tap runs `tapped`
//   { type: "switch", value, onChanged(v) }              a switch at the end
//   { type: "radio", value, onTap() }                    a radio of the enclosing RadioGroup
//   { type: "input", title, value, suffix, validator(text), resetValue, onChanged(result) }
//   { type: "options", title, options, value, textOf(o), onChanged(option) }
//   { type: "open", page (Component), title, maxWidth, actions (list of Components), blur, wrap }
// The dialogs' change callbacks get undefined when the dialog was dismissed.
import QtQuick
import QtQuick.Controls
import Quarn.Kit

Item {
    id: listItem
    property string title
    property string subtitle
    property Component titleView: null
    property Component subtitleView: null
    property Component leading: null
    property Component trailing: null
    property var delegate: ({ type: "plain" })
    property bool dense: false
    property real leftInset: 16
    // A switch row keeps 8 to the right of its switch.
    property real rightInset: kind === "switch" ? 8 : 16
    property real horizontalTitleGap: 16
    property real minVerticalInset: 12
    property var colors: Kit.colors
    // Off: the row only shows; what holds it takes the pointer.
    property bool interactive: true
    signal tapped()

    readonly property string kind: delegate && delegate.type ? delegate.type : "plain"
    readonly property Item radioGroup: {
        for (let p = parent; p; p = p.parent) if (p.isRadioGroup === true) return p
        return null
    }
    readonly property bool radioChecked: kind === "radio" && radioGroup !== null && radioGroup.value === delegate.value

    implicitWidth: 200
    implicitHeight: Math.max(dense ? 48 : 56, texts.implicitHeight + 2 * minVerticalInset,
                             leadingSlot.implicitHeight, trailingSlot.implicitHeight)

    function activate() {
        switch (kind) {
        case "switch": delegate.onChanged(!delegate.value); break
        case "radio": if (delegate.onTap) delegate.onTap(); break
        case "input":
            Popups.showCommonDialog(listItem, inputDialog, {
                title: delegate.title, value: delegate.value || "",
                suffix: delegate.suffix || "",
                resetValue: delegate.resetValue === undefined ? undefined : delegate.resetValue,
                validator: delegate.validator || null
            }, result => delegate.onChanged(result))
            break
        case "options":
            if (!optionsDialog) optionsDialog = Qt.createComponent(Qt.resolvedUrl("OptionsDialog.qml"))
            Popups.showCommonDialog(listItem, optionsDialog, {
                title: delegate.title, options: delegate.options, value: delegate.value,
                textOf: delegate.textOf || (o => String(o))
            }, result => delegate.onChanged(result))
            break
        case "open": openRow.open(); break
        default: listItem.tapped()
        }
    }

    // Made when first needed: the options dialog is itself built from rows.
    readonly property Component inputDialog: Qt.createComponent(Qt.resolvedUrl("InputDialog.qml"))
    property Component optionsDialog: null

    Rectangle {
        anchors.fill: parent
        color: tap.pressed ? Qt.alpha(listItem.colors.onSurface, 0.1)
                           : tap.containsMouse ? Qt.alpha(listItem.colors.onSurface, 0.04) : "transparent"
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: listItem.interactive
        hoverEnabled: true
        onClicked: listItem.activate()
    }
    Row {
        id: row
        x: listItem.leftInset
        width: listItem.width - listItem.leftInset - listItem.rightInset
        height: listItem.height
        spacing: 0
        Item {
            id: leadingSlot
            visible: listItem.kind === "radio" || listItem.leading !== null
            width: visible ? Math.max(radio.visible ? radio.implicitWidth : 0, leadingLoader.item ? leadingLoader.item.implicitWidth : 0) + listItem.horizontalTitleGap : 0
            // From the children's own heights: their vertical centring must not feed back into the row's height.
            implicitHeight: Math.max(radio.visible ? radio.implicitHeight : 0, leadingLoader.item ? leadingLoader.item.implicitHeight : 0)
            height: parent.height
            RadioButton {
                id: radio
                objectName: "radio"
                visible: listItem.kind === "radio"
                anchors.verticalCenter: parent.verticalCenter
                padding: 0
                checked: listItem.radioChecked
                // Toggleable: a tap on the checked radio clears the group's value.
                onClicked: {
                    checked = Qt.binding(() => listItem.radioChecked)
                    if (listItem.radioGroup) listItem.radioGroup.select(listItem.radioChecked ? null : listItem.delegate.value)
                }
            }
            Loader {
                id: leadingLoader
                active: listItem.kind !== "radio" && listItem.leading !== null
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: listItem.leading
            }
        }
        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - leadingSlot.width - trailingSlot.width
            Loader {
                width: parent.width
                sourceComponent: listItem.titleView !== null ? listItem.titleView : titleText
            }
            Loader {
                width: parent.width
                active: listItem.subtitle !== "" || listItem.subtitleView !== null
                sourceComponent: listItem.subtitleView !== null ? listItem.subtitleView : subtitleText
            }
        }
        Item {
            id: trailingSlot
            visible: listItem.kind === "switch" || listItem.trailing !== null
            width: visible ? childrenRect.width : 0
            implicitHeight: childrenRect.height
            height: parent.height
            Switch {
                objectName: "switch"
                visible: listItem.kind === "switch"
                anchors.verticalCenter: parent.verticalCenter
                checked: listItem.kind === "switch" && listItem.delegate.value === true
                onToggled: {
                    const next = checked
                    checked = Qt.binding(() => listItem.kind === "switch" && listItem.delegate.value === true)
                    listItem.delegate.onChanged(next)
                }
            }
            Loader {
                active: listItem.kind !== "switch" && listItem.trailing !== null
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: listItem.trailing
            }
        }
    }
    Component {
        id: titleText
        Text {
            text: listItem.title
            elide: Text.ElideRight
            color: listItem.colors.onSurface
            font: Kit.textTheme.bodyLarge
        }
    }
    Component {
        id: subtitleText
        Text {
            text: listItem.subtitle
            elide: Text.ElideRight
            color: listItem.colors.onSurfaceVariant
            font: Kit.textTheme.bodyMedium
        }
    }
    // The open row: the closed form of an open container on the mobile view,
    // a side sheet through showExtend on the wider ones.
    QtObject {
        id: openRow
        function open() {
            const d = listItem.delegate
            if (Sheets.extend(Popups.viewWidth(listItem), null, false).type === Sheets.Page) {
                container.openContainer()
            } else {
                Popups.showExtend(listItem, openPage, { maxWidth: d.maxWidth === undefined ? null : d.maxWidth,
                                                    blur: d.blur === true })
            }
        }
    }
    OpenContainer {
        id: container
        anchors.fill: parent
        tappable: false
        openComponent: Component {
            OpenPage {
                sheetType: Sheets.Page
                asContainer: true
                delegate: listItem.delegate
            }
        }
    }
    Component {
        id: openPage
        OpenPage { delegate: listItem.delegate }
    }
}
