#pragma once

#include <QStringList>

#include <string>
#include <vector>

namespace tlr {

// The two roles of the program. The switch must match exactly: "--TLR-NETWORK" or "--tlr-network=1" open the
// register.
enum class HostRole { registerWindow, networkWindow };

inline constexpr char networkSwitch[] = "--tlr-network";

HostRole hostRole(const QStringList& arguments);

// The arguments handed to the application, in order and complete (the switch included), from UTF-8 texts.
// A text that is not valid UTF-8 becomes "" rather than a lossy guess at what was meant.
QStringList argumentsFromUtf8(const std::vector<std::string>& arguments);

// The process's arguments without the program path. On Windows they come from the process's UTF-16 command
// line; elsewhere from argv, read before Qt removes the options it recognises.
QStringList processArguments(int argc, char** argv);

} // namespace tlr
