#pragma once

// What the parts of the marketplace management pane share: the guard of its background tasks, its notices and
// the check of a coupon page.

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QString>

#include <nlohmann/json.hpp>

class QLabel;
class QWidget;

namespace tlr::management_parts {

Q_DECLARE_LOGGING_CATEGORY(managementLog)

// Runs a task of the pane in the background: a failure is logged, never thrown into the event loop.
QCoro::Task<> guarded(QCoro::Task<> task);

// A selectable notice card of the pane, in the error colour when `error`.
QLabel* notice(const QString& text, QWidget* parent, bool error, const QString& name);

// The local check of a coupon page: the marketplace gives it no contract of its own.
void checkCouponPage(const nlohmann::json& page);

} // namespace tlr::management_parts
