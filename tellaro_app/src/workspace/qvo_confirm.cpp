#include "tellaro_app/workspace/qvo_confirm.h"
#include "base/dialog_wait.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_domain/lifetime.h"

#include "turn_wait.h"

#include <QAbstractButton>
#include <QCoro/QCoroSignal>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace tlr {

QCoro::Task<bool> qvoConfirmBox(QPointer<QWidget> parent, QString objectName, QString text) {
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setObjectName(objectName);
    outlineOverDialog(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(t("Confirmation"));
    box->setText(AppStrings::text(text));
    auto* cancel = box->addButton(t("Annuler"), QMessageBox::RejectRole);
    auto* accept = box->addButton(t("Continuer"), QMessageBox::AcceptRole);
    box->setDefaultButton(cancel);
    // The answer is taken as the button is pressed, so that it holds even when the window goes before the waiter
    // resumes. A box that goes without a press answers no.
    auto accepted = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [accepted, accept](QAbstractButton* button) { *accepted = button == accept; });
    DialogWait doneWait(box.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    box->open();
    co_await unowned(std::move(done));
    const bool yes = *accepted;
    co_await unowned(nextTurn());
    co_return yes;
}

} // namespace tlr
