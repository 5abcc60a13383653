// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QPalette>

namespace tarnwick::test {

// A dark desktop palette, in the manner of the darker colour schemes of
// desktop themes: light text on dark windows, buttons and fields.
inline QPalette darkPalette() {
    QPalette p;
    // Three base greys: one for window and button backgrounds, a light one for every text role,
    // and a darker one for input fields.
    const QColor window(0x35, 0x35, 0x35), text(0xdd, 0xdd, 0xdd), field(0x2a, 0x2a, 0x2a);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, field);
    p.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    // White stays readable both as bright text and on the blue Highlight used for selections.
    p.setColor(QPalette::BrightText, Qt::white);
    // Light down to Shadow run from lighter to darker than the window grey, as bevel shading
    // needs.
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x40));
    p.setColor(QPalette::Mid, QColor(0x2c, 0x2c, 0x2c));
    p.setColor(QPalette::Dark, QColor(0x20, 0x20, 0x20));
    p.setColor(QPalette::Shadow, QColor(0x14, 0x14, 0x14));
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    // Setting a colour without a group sets it for every group, so only these three text roles get
    // a separate mid-grey when disabled.
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x7f, 0x7f, 0x7f));
    return p;
}

}  // namespace tarnwick::test
