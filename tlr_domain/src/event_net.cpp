/*
 * Describes a caught exception by type names alone, for the report that deliverCatching sends. The
 * failure is rethrown locally to learn its type, and the type's name is made readable where the
 * C++ ABI header exists.
 */
#include "tlr_domain/event_net.h"

#include <QMetaEnum>

#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cstdlib>
#include <cxxabi.h>
#endif

namespace tlr {

namespace {

QString typeName(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && readable != nullptr) {
        QString name = QString::fromLatin1(readable);
        // The demangler allocates its result with malloc, so the caller must free it.
        std::free(readable);
        return name;
    }
    std::free(readable);
#endif
    return QString::fromLatin1(type.name());
}

} // namespace

EventFailure describeEventFailure(QEvent::Type type, const char* receiverClass, const std::exception_ptr& failure) {
    EventFailure described;
    // Event types without an enumerator, such as 1001 in the user range, give null and are
    // reported by number.
    const char* key = QMetaEnum::fromType<QEvent::Type>().valueToKey(static_cast<int>(type));
    described.event = key != nullptr ? QString::fromLatin1(key) : QString::number(static_cast<int>(type));
    described.receiverClass = QString::fromLatin1(receiverClass != nullptr ? receiverClass : "");
    try {
        // The pointer must not be null: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        described.failure = typeName(typeid(e));
    } catch (...) {
#if __has_include(<cxxabi.h>)
        // Types outside std::exception, such as Stopped, offer no object to inspect here, so the
        // ABI is asked for the current type.
        const std::type_info* current = abi::__cxa_current_exception_type();
        described.failure = current != nullptr ? typeName(*current) : QStringLiteral("unknown");
#else
        described.failure = QStringLiteral("unknown");
#endif
    }
    return described;
}

} // namespace tlr
