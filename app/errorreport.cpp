// SPDX-License-Identifier: MIT
#include "app/errorreport.h"

namespace tarnwick {

QString supportAddress() {
    // The macro's text is the address that ends every error report.
    return QStringLiteral(TARNWICK_SUPPORT_ADDRESS);
}

QString errorReportText(const QString& description, const QString& location, int line) {
    return description + QLatin1Char('\n') + location + QStringLiteral("at line ") +
           QString::number(line) + QStringLiteral("\n\n") + text::kSupportRequest +
           supportAddress();
}

void Trap::report(int line, const QString& description) {
    // Counts every report, whether it comes from step or from a direct call.
    ++failures_;
    dialogs_.message(errorReportText(description, location_, line), text::kErrorReportTitle,
                     Dialogs::Icon::Warning);
}

}  // namespace tarnwick
