#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace tlr {

// The marketplace screens' confirmation: a window-modal "Confirmation" box showing the French text as plain text,
// with "Annuler" (the default) and "Continuer". True when "Continuer" was chosen. The answer comes on the next
// turn of the event loop, never from inside the box's own signal. `objectName` names the box for tests.
QCoro::Task<bool> qvoConfirmBox(QPointer<QWidget> parent, QString objectName, QString text);

} // namespace tlr
