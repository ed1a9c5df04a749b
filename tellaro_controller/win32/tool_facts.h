#pragma once

#include <string>

namespace tlr::win32 {

// What Windows says about a program file before it is started with administrator rights.
struct ToolFileFacts {
    // False when something could not be read; the other fields then mean nothing.
    bool gathered = false;
    // The file, or its folder, is a reparse point (link or junction), or the file's final path leaves its folder.
    bool linkLeavesPlace = true;
    // An access list lets someone other than SYSTEM, Administrators or TrustedInstaller write, delete or change
    // the permissions of the file, or of the folder that holds it.
    bool fileWritableByOthers = true;
    bool folderWritableByOthers = true;
    // A valid Authenticode signature, and the subject name of its signing certificate.
    bool hostSigned = false;
    std::wstring hostPublisher;
    bool toolSigned = false;
    std::wstring toolPublisher;
};

// Gathers the facts of `toolPath`, a file directly inside `folder`, and the signature of the running program
// `hostPath`. Reads only: nothing is changed or started.
ToolFileFacts GatherToolFacts(const std::wstring& toolPath, const std::wstring& folder, const std::wstring& hostPath);

} // namespace tlr::win32
