/*
 * Draws integers from Qt's global generator and offers one shared instance.
 */
#include "tellaro_controller/random_source.h"

#include <QRandomGenerator>
#include <stdexcept>

namespace tlr {

int SystemRandomSource::boundedInt(int low, int high) {
    if (low > high) {
        throw std::invalid_argument("boundedInt: low above high");
    }
    // bounded() excludes its upper end, hence the + 1; in 64 bits it cannot overflow when high is
    // the largest int.
    return int(QRandomGenerator::global()->bounded(qint64(low), qint64(high) + 1));
}

std::shared_ptr<RandomSource> SystemRandomSource::shared() {
    static const auto instance = std::make_shared<SystemRandomSource>();
    return instance;
}

} // namespace tlr
