/*
 * Turns the process's raw arguments into a QStringList and picks the window role by searching that
 * list for the switch, at whatever position it stands.
 */
#include "tellaro_host/host_arguments.h"

#include "tlr_domain/text.h"

#ifdef Q_OS_WIN
#include "command_line.h"
#endif

namespace tlr {

HostRole hostRole(const QStringList& arguments) {
    // QString comparison is by code unit: exact and case-sensitive, like comparing the UTF-8 bytes.
    return arguments.contains(QLatin1String(networkSwitch), Qt::CaseSensitive) ? HostRole::networkWindow
                                                                               : HostRole::registerWindow;
}

// Keeps one entry per input, so positions do not shift: "a", an invalid text, "b" gives "a", "",
// "b".
QStringList argumentsFromUtf8(const std::vector<std::string>& arguments) {
    QStringList result;
    result.reserve(static_cast<qsizetype>(arguments.size()));
    for (const std::string& argument : arguments) {
        result.append(isValidUtf8(argument) ? toQString(argument) : QString());
    }
    return result;
}

QStringList processArguments(int argc, char** argv) {
#ifdef Q_OS_WIN
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return argumentsFromUtf8(win32::CommandLineArguments());
#else
    std::vector<std::string> arguments;
    // Starting at 1 leaves out the program path. A null entry becomes "", because a std::string
    // cannot be built from a null pointer.
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    return argumentsFromUtf8(arguments);
#endif
}

} // namespace tlr
