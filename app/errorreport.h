// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/dialogs.h"
#include "app/names.h"

namespace tarnwick {

QString supportAddress();

// The report's text: the description, a line break, the location literal
// with "at line " and the number, a blank line, then the support request.
QString errorReportText(const QString& description, const QString& location, int line);

// A failure raised inside a trapped step, carrying its own description.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const QString& description) : std::runtime_error(description.toStdString()) {}
};

// The error trap of one call of a procedure: each numbered step runs through
// it; a step that fails shows the report with the step's line number and the
// procedure goes on with its next step.
class Trap {
  public:
    Trap(Dialogs& dialogs, QString location) : dialogs_(dialogs), location_(std::move(location)) {}

    // Runs one step; false when it failed (the report has been shown). An
    // assignment written inside the step only happens when the step succeeds.
    template <class F>
    bool step(int line, F&& f) {
        try {
            std::forward<F>(f)();
            return true;
        } catch (const std::exception& e) {
            report(line, QString::fromUtf8(e.what()));
        } catch (...) {
            report(line, QString());
        }
        return false;
    }

    // A condition whose evaluation fails counts as held.
    template <class F>
    bool condition(int line, F&& f) {
        bool held = true;
        step(line, [&] { held = std::forward<F>(f)(); });
        return held;
    }

    // Reports a failure that arrived as a result rather than an exception.
    void report(int line, const QString& description);

    int failures() const { return failures_; }

  private:
    Dialogs& dialogs_;
    QString location_;
    int failures_ = 0;
};

}  // namespace tarnwick
