// The Material Button with its label as written: the texts are given in the
// case each language writes them, not in capitals.
import QtQuick
import QtQuick.Controls.Material as M

M.Button {
    font.capitalization: Font.MixedCase
}
