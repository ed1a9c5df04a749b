#include "tellaro_app/base/widgets/product_picker_search.h"

#include "tellaro_controller/store_controller.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace tlr {

namespace {

using Folded = ProductPickerSearch::Folded;

// Runs on a worker: the previous fold is only read (pickers read it meanwhile), its texts copied for the rows
// that did not change.
std::shared_ptr<const Folded> foldedFrom(std::shared_ptr<const Folded> previous,
                                         std::shared_ptr<const std::vector<CatalogProduct>> catalogue) {
    auto folded = std::make_shared<Folded>();
    if (previous) {
        folded->index = previous->index;
    }
    folded->index.rebuild(*catalogue);
    folded->catalogue = std::move(catalogue);
    return folded;
}

} // namespace

ProductPickerSearch& ProductPickerSearch::of(StoreController& controller) {
    if (auto* found = controller.findChild<ProductPickerSearch*>(QString(), Qt::FindDirectChildrenOnly)) {
        return *found;
    }
    return *new ProductPickerSearch(controller);
}

ProductPickerSearch::ProductPickerSearch(StoreController& controller) : QObject(&controller), _controller(controller) {
    connect(&_controller, &StoreController::changed, this, [this] {
        if (_users > 0) {
            prepare();
        }
    });
}

ProductPickerSearch::~ProductPickerSearch() {
    // A fold under way holds only its own inputs; it ends on its worker and its result is dropped with the future.
    if (_watcher) {
        _watcher->disconnect(this);
    }
    release(std::move(_folded));
}

void ProductPickerSearch::attach() {
    ++_users;
}

void ProductPickerSearch::detach() {
    if (_users > 0 && --_users == 0 && !folding()) {
        // Nobody reads it any more: 100 000 folded texts are not kept for the next picker.
        release(std::move(_folded));
    }
}

void ProductPickerSearch::prepare() {
    if (folding()) {
        return; // the end of that fold looks at the catalogue held again
    }
    if (_folded && _folded->catalogue == _controller.sharedCatalog()) {
        return;
    }
    start();
}

void ProductPickerSearch::start() {
    _pending = QtConcurrent::run(QThreadPool::globalInstance(), &foldedFrom, _folded, _controller.sharedCatalog());
    _running = true;
    _watcher = new QFutureWatcher<std::shared_ptr<const Folded>>(this);
    connect(_watcher, &QFutureWatcherBase::finished, this, &ProductPickerSearch::finished);
    _watcher->setFuture(_pending);
}

std::shared_ptr<const Folded> ProductPickerSearch::takePending() {
    std::shared_ptr<const Folded> result = _pending.result();
    _running = false;
    // Neither the future nor its watcher keeps a hold on the fold.
    _pending = {};
    if (_watcher) {
        _watcher->disconnect(this);
        _watcher->deleteLater();
        _watcher = nullptr;
    }
    return result;
}

void ProductPickerSearch::take(std::shared_ptr<const Folded> fresh) {
    if (!fresh || (_folded && _folded->catalogue == fresh->catalogue)) {
        return;
    }
    ++_folds;
    release(std::exchange(_folded, std::move(fresh)));
    Q_EMIT folded();
}

void ProductPickerSearch::finished() {
    if (!_running || !_pending.isFinished()) {
        return; // already taken by current()
    }
    std::shared_ptr<const Folded> result = takePending();
    if (_users == 0) {
        release(std::move(result));
        release(std::move(_folded));
        return;
    }
    take(std::move(result));
    prepare();
}

std::shared_ptr<const Folded> ProductPickerSearch::latest() {
    prepare();
    return _folded;
}

std::shared_ptr<const Folded> ProductPickerSearch::current() {
    const std::shared_ptr<const std::vector<CatalogProduct>> held = _controller.sharedCatalog();
    if (_running) {
        // Waits for the end of the fold under way (run here if no worker has taken it yet).
        _pending.waitForFinished();
        take(takePending());
    }
    if (!_folded || _folded->catalogue != held) {
        ++_foldsHere;
        take(foldedFrom(_folded, held));
    }
    return _folded;
}

void ProductPickerSearch::release(std::shared_ptr<const Folded> folded) {
    if (!folded) {
        return;
    }
    QThreadPool::globalInstance()->start([folded = std::move(folded)]() mutable { folded.reset(); });
}

} // namespace tlr
