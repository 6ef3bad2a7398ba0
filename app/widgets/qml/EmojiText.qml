// A text whose emoji runs use the emoji font and the rest the given style.
import QtQuick
import Quarn.Kit

Text {
    id: t
    property string plainText
    textFormat: Text.StyledText
    elide: Text.ElideRight
    function escaped(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
    text: Kit.emojiRuns(plainText).map(r => r.emoji ? "<font face=\"Twemoji\">" + escaped(r.text) + "</font>" : escaped(r.text)).join("")
}
